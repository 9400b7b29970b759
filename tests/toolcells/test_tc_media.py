"""QR codes, pictures, file and video download and the converter's argument lists,
against a local HTTP server, the real downloader (yt-dlp) and Debian's ffmpeg."""
import asyncio
import os
import pathlib
import stat
import subprocess
import sys
import textwrap
import urllib.parse

import pytest
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer, pattern  # noqa: E402

import vantorpy.toolcells as t  # noqa: E402
from ports import closed_port  # noqa: E402
import xloil  # noqa: E402
from vantorpy.utils import ANIMATION  # noqa: E402

zxingcpp = pytest.importorskip("zxingcpp")


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """A folder with a short video (picture and sound), a sound file and a picture."""
    folder = tmp_path_factory.mktemp("media")
    run = lambda *a: subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *a], check=True, cwd=folder)
    run("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=frequency=440",
        "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "clip.mp4")
    run("-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a", "aac", "tone.m4a")
    run("-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "tone.wav")
    Image.new("RGB", (40, 30), (200, 30, 30)).save(folder / "pic.png")
    (folder / "notpic.png").write_bytes(b"not a picture")
    (folder / "page.html").write_text("<html><body><p>这里没有视频</p></body></html>", encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def server(media):
    s = FileServer(media).start()
    yield s
    s.stop()


def collect(agen, on_value=None):
    """Every value of an asynchronous generator, and the error that ended it (or None)."""
    async def run():
        out = []
        try:
            async for v in agen:
                out.append(v)
                if on_value:
                    on_value(v, out)
        except Exception as e:  # noqa: BLE001
            return out, e
        return out, None
    return asyncio.run(run())


def decode(picture):
    found = zxingcpp.read_barcodes(picture.convert("L"))
    assert len(found) == 1
    return found[0].text


# ---------------------------------------------------------------------------------------
# QR codes and pictures

@pytest.mark.parametrize("words, held", [
    (None, "hello"),  # no argument at all: the default text
    ("https://example.com/a.b-c_d~e?x=1&y=2", "https://example.com/a.b-c_d~e?x=1&y=2"),
    ("a b", "a%20b"),
    ("你好 世界", "%E4%BD%A0%E5%A5%BD%20%E4%B8%96%E7%95%8C"),
    ("50%+1#", "50%25%2B1%23"),
])
def test_qrcode_holds_the_percent_encoded_text(words, held, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    picture = t.qrcode() if words is None else t.qrcode(words)
    assert isinstance(picture, Image.Image)
    assert decode(picture) == held
    if words is not None:
        assert held == urllib.parse.quote(words, safe=":/?=&")
    assert os.listdir(tmp_path) == []  # the temporary folder is gone once the picture is read


@pytest.mark.parametrize("words", ["", None])
def test_qrcode_without_content_asks_for_it(words, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    assert t.qrcode(words) == "请输入要生成二维码的内容"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("colorized", [True, False])
def test_qrcode_over_a_background_picture(colorized, media, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    # a path copied from Explorer starts with an invisible left-to-right mark
    picture = t.qrcode("背景", "\u202a" + str(media / "pic.png"), colorized)
    assert picture.mode == ("RGBA" if colorized else "1")
    assert decode(picture) == urllib.parse.quote("背景")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("words, background, error", [
    (5, None, TypeError),  # not a text: the quoting refuses it
    ("a\ud800", None, ValueError),  # half a character: no UTF-8 form
    ("x", "/no/such/picture.png", ValueError),
])
def test_qrcode_failures_reach_the_caller_and_leave_nothing(words, background, error, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    with pytest.raises(error):
        t.qrcode(words, background)
    assert os.listdir(tmp_path) == []


def test_az_image_fetches_a_picture(server):
    for args in [(), (4, 120, 120)]:  # the size arguments change nothing here
        picture = t.azImage(server.url("/files/pic.png"), *args)
        assert picture.size == (40, 30) and picture.getpixel((0, 0)) == (200, 30, 30)


@pytest.mark.parametrize("path, error, text", [
    ("/status/404", Exception, "服务器 {host} 没有给出文件（HTTP 状态码 404，没有这个地址；服务器的原话：status body）："
                               "请检查图片的网址是否正确、能否在浏览器中打开"),
    ("/files/notpic.png", ValueError, "图片的网址给出的不是能放进单元格的图片（服务器 {host} 把发来的内容标为 image/png 类型，"
                                      "但从中读不出图片（它不全、已损坏，或是不认识的图片格式））："
                                      "请填写图片本身的网址，可在浏览器中右键点图片，选“复制图片地址”"),
    ("/files/page.html", ValueError, "图片的网址给出的不是图片（服务器 {host} 发来的是 text/html 类型的内容，上面写着："
                                     "这里没有视频）：请填写图片本身的网址，可在浏览器中右键点图片，选“复制图片地址”"),
])
def test_az_image_failures(server, path, error, text):
    with pytest.raises(error) as info:
        t.azImage(server.url(path))
    assert type(info.value) is error and str(info.value) == text.format(host=f"127.0.0.1:{server.port}")




# (what the address is, the error's kind, its text); {host} is the address's host and port
UNREACHABLE = [
    (lambda port: "   ", ValueError, "{what}是空的：请填写以 http:// 或 https:// 开头的网址"),
    (lambda port: "\u3000", ValueError, "{what}是空的：请填写以 http:// 或 https:// 开头的网址"),
    (lambda port: "example.com/a", ValueError,
     "{what} 'example.com/a' 不是完整的网址：请填写以 http:// 或 https:// 开头的网址"),
    (lambda port: f"http://127.0.0.1:{port}/a", ConnectionError,
     "连接不上服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：请检查{what}和网络"),
]


@pytest.mark.parametrize("address, kind, text", UNREACHABLE, ids=["spaces", "U+3000", "no scheme", "closed port"])
def test_az_image_says_why_no_picture_came(address, kind, text):
    port = closed_port()
    with pytest.raises(kind) as info:
        t.azImage(address(port))
    assert type(info.value) is kind and str(info.value) == text.format(what="图片的网址", port=port)


@pytest.mark.parametrize("address, kind, text", UNREACHABLE, ids=["spaces", "U+3000", "no scheme", "closed port"])
def test_download_says_why_no_file_came(address, kind, text, tmp_path):
    port = closed_port()
    values, error = collect(t.download_file(address(port), str(tmp_path / "f.bin")))
    assert values == [] and type(error) is kind and str(error) == text.format(what="下载的网址", port=port)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["", "  ", "\u3000"])
def test_download_refuses_a_blank_file_name(server, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    values, error = collect(t.download_file(server.url("/sized/10"), name))
    assert values == [] and type(error) is ValueError and str(error).startswith("下载后的文件名是空的：")
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------
# file download

def progress(count, total):
    """The progress text: the count alone where no size is known (0)."""
    if total == 0:
        return f"已下载 {count} bytes"
    return f"已下载 {count}/{total} bytes ({round(count / total * 100, 2):.2f}%)"


@pytest.mark.parametrize("path, size, announced", [
    ("/sized/1000", 1000, True),
    ("/unsized/70000", 70000, False),  # no Content-Length: ends once the transfer is over
    ("/sized/0", 0, True),
])
def test_download_small_files(server, tmp_path, path, size, announced):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old content that is longer than some downloads" * 100)
    values, error = collect(t.download_file(server.url(path), str(target)))
    assert error is None
    assert values == [progress(size, size if announced else 0), "下载完毕"]
    assert target.read_bytes() == pattern(size)


def test_download_reports_each_second_until_the_size_is_reached(server, tmp_path):
    target = tmp_path / "held.bin"
    server.release.clear()

    def on_value(v, out):
        if len(out) == 1:
            assert v == progress(50000, 100000)
            server.release.set()  # the second half only now
    values, error = collect(t.download_file(server.url("/held/100000"), str(target)), on_value)
    assert error is None
    assert values[0] == progress(50000, 100000)
    assert values[-2:] == [progress(100000, 100000), "下载完毕"]
    assert target.read_bytes() == pattern(100000)


class StillClockLoop(asyncio.SelectorEventLoop):
    """An event loop whose clock moves only when the test moves it: a one-second wait
    started on it ends only after `advance`, while sockets and threads work as usual."""

    def __init__(self):
        super().__init__()
        self.now = 0.0

    def time(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


def collect_on_still_clock(agen, start=None, on_value=None):
    """collect() on a StillClockLoop; `start(loop)` runs beside the generator. Every value
    comes with the loop's clock when it came. A download that waits for a second that
    never comes is cut after a deadline of real time (a failure, not a hang)."""
    import threading
    loop = StillClockLoop()

    async def run():
        out = []
        helper = asyncio.ensure_future(start(loop)) if start else None
        try:
            async for v in agen:
                out.append((v, loop.time()))
                if on_value:
                    on_value(v, out)
        except Exception as e:  # noqa: BLE001
            return out, e
        finally:
            if helper:
                await helper
        return out, None

    main = loop.create_task(run())
    cut = threading.Timer(30, lambda: loop.call_soon_threadsafe(main.cancel))
    cut.start()
    try:
        return loop.run_until_complete(main)
    finally:
        cut.cancel()
        loop.run_until_complete(agen.aclose())
        loop.close()


def test_download_ends_when_the_transfer_ends_not_at_the_next_second(server, tmp_path):
    """The clock never moves: the count that reached the size and the final value come
    as soon as the file is complete, without a one-second step in between."""
    target = tmp_path / "quick.bin"
    values, error = collect_on_still_clock(t.download_file(server.url("/sized/300000"), str(target)))
    assert error is None
    assert values == [(progress(300000, 300000), 0.0), ("下载完毕", 0.0)]
    assert target.read_bytes() == pattern(300000)


def test_download_steps_a_second_while_running_and_ends_between_steps(server, tmp_path):
    """A transfer that outlasts one step shows one text at that step; the rest of the
    body arrives before the next step, and the last count and the final value come at
    once, the clock still at the first step."""
    target = tmp_path / "held.bin"
    server.release.clear()

    async def step_once_requested(loop):
        path = "/held/100000?step"
        await loop.run_in_executor(None, lambda: wait_until(lambda: path in server.paths))
        loop.advance(1.0)

    def on_value(v, out):
        if len(out) == 1:
            server.release.set()  # the second half only after the first step's text
    values, error = collect_on_still_clock(t.download_file(server.url("/held/100000?step"), str(target)),
                                           step_once_requested, on_value)
    assert error is None
    first, when = values[0]
    count = int(first.split()[1].split("/")[0])  # what had come by the step: the first half at most
    assert count <= 50000 and first == progress(count, 100000) and when == 1.0
    assert values[1:] == [(progress(100000, 100000), 1.0), ("下载完毕", 1.0)]
    assert target.read_bytes() == pattern(100000)


def wait_until(cond, deadline=30.0):
    import time
    end = time.monotonic() + deadline
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("the condition was not met within the deadline")
        time.sleep(0.01)


@pytest.mark.parametrize("path, said", [("/status/404", "404，没有这个地址；服务器的原话：status body"),
                                       ("/status/206", "206；服务器的原话：status body"), ("/status/204", "204")])
def test_download_refuses_any_status_but_200_and_keeps_the_file(server, tmp_path, path, said):
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"keep me")
    text = (f"服务器 127.0.0.1:{server.port} 没有给出文件（HTTP 状态码 {said}）：请检查下载的网址是否正确、"
            "能否在浏览器中打开")
    for target in (kept, tmp_path / "new.bin"):
        values, error = collect(t.download_file(server.url(path), str(target)))
        assert values == [] and type(error) is Exception and str(error) == text
    assert kept.read_bytes() == b"keep me" and not (tmp_path / "new.bin").exists()


def test_a_cut_transfer_ends_with_its_error(server, tmp_path):
    values, error = collect(t.download_file(server.url("/dropped/100000"), str(tmp_path / "cut.bin")))
    assert values and all(v.startswith("已下载 ") for v in values)
    assert type(error) is ConnectionError and str(error) == (
        f"服务器 127.0.0.1:{server.port} 在传送途中断开了连接，文件没有收全（只收到 50000 字节，服务器说要发 100000 字节）："
        "请稍后再试，或检查网络")


@pytest.mark.parametrize("args, text", [
    ((None, "x"), "Argument 'url' has incorrect type (expected str, got NoneType)"),
    (("http://127.0.0.1:9/", 3), "Argument 'full_path' has incorrect type (expected str, got int)"),
])
def test_download_argument_types(args, text):
    with pytest.raises(TypeError) as e:
        t.download_file(*args)
    assert str(e.value) == text


def test_download_into_a_missing_folder_fails_before_any_value(server, tmp_path):
    values, error = collect(t.download_file(server.url("/sized/10"), str(tmp_path / "no" / "f.bin")))
    assert values == [] and isinstance(error, FileNotFoundError)
    assert str(error) == f"无法把下载的文件写入 {tmp_path}/no/f.bin（文件夹不存在）：请先建好这个文件夹，或换一个存在的文件夹"


GOOD = b"a good file, " * 1462   # 19,006 bytes the user already has


@pytest.mark.parametrize("end", ["cut", "closed"])
def test_a_broken_download_keeps_the_old_file(server, tmp_path, end):
    """A transfer cut off half way, or a download closed early (its formula removed), leaves
    the file that was there as it was, and no partial file beside it."""
    target = tmp_path / "report.pdf"
    target.write_bytes(GOOD)
    seen = []

    async def run():
        server.release.clear()
        gen = t.download_file(server.url("/held/100000"), str(target))
        first = await gen.__anext__()
        # while it runs, the body goes into a file of its own beside the target
        seen.append((target.read_bytes() == GOOD, sorted(p.name != "report.pdf" for p in tmp_path.iterdir())))
        await gen.aclose()
        server.release.set()
        return [first], None

    if end == "cut":
        values, error = collect(t.download_file(server.url("/dropped/100000"), str(target)))
        assert values and type(error) is ConnectionError
    else:
        values, error = asyncio.run(run())
        assert values == [progress(50000, 100000)] and seen == [(True, [False, True])]
    assert target.read_bytes() == GOOD
    assert os.listdir(tmp_path) == ["report.pdf"]


def test_a_download_to_a_new_name_that_breaks_leaves_nothing(server, tmp_path):
    values, error = collect(t.download_file(server.url("/dropped/100000"), str(tmp_path / "cut.bin")))
    assert values and error is not None and os.listdir(tmp_path) == []


def test_a_finished_download_replaces_the_file_and_keeps_its_permissions(server, tmp_path):
    target = tmp_path / "report.pdf"
    target.write_bytes(GOOD)
    target.chmod(0o640)
    link = tmp_path / "latest.pdf"
    link.symlink_to("report.pdf")
    values, error = collect(t.download_file(server.url("/sized/30000"), str(link)))
    assert error is None and values[-1] == "下载完毕"
    assert target.read_bytes() == pattern(30000) and link.is_symlink()       # written through the link
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["latest.pdf", "report.pdf"]


@pytest.mark.parametrize("make", ["folder", "read-only"])
def test_a_target_that_cannot_be_written_fails_before_any_value(server, tmp_path, make):
    target = tmp_path / "t.bin"
    if make == "folder":
        target.mkdir()
    else:
        target.write_bytes(GOOD)
        target.chmod(0o444)
    if make == "read-only" and os.geteuid() == 0:
        pytest.skip("root writes read-only files")
    values, error = collect(t.download_file(server.url("/sized/10"), str(target)))
    assert values == [] and isinstance(error, (IsADirectoryError, PermissionError))
    assert os.listdir(tmp_path) == ["t.bin"]


# ---------------------------------------------------------------------------------------
# video download

@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A tools folder: PYTHONEXECUTABLE names a file two levels below it."""
    folder = tmp_path / "tools"
    (folder / "python").mkdir(parents=True)
    monkeypatch.setenv("PYTHONEXECUTABLE", str(folder / "python" / "python.exe"))
    monkeypatch.setenv("PATH", os.environ["PATH"])  # restored after the test
    return folder


def fake_downloader(folder, body):
    """A yt-dlp stand-in in `folder`: a Python script; argv is written to args.txt."""
    script = folder / "yt-dlp"
    script.write_text(f"#!{sys.executable}\nimport sys, os, time\n"
                      "open(os.path.join(os.path.dirname(__file__), 'args.txt'), 'w').write(repr(sys.argv[1:]))\n"
                      + textwrap.dedent(body))
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return script


VIDEO_FORMAT = ["-f", "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/best"]
AUDIO_FORMAT = ["-f", "bestaudio/best", "--extract-audio", "--audio-format", "mp3"]


@pytest.mark.parametrize("kwargs, middle", [
    ({}, VIDEO_FORMAT),
    ({"media_type": "audio"}, AUDIO_FORMAT),
    ({"media_type": "Video"}, AUDIO_FORMAT),
    ({"media_type": ""}, AUDIO_FORMAT),
    ({"proxy": "http://127.0.0.1:3128"}, VIDEO_FORMAT + ["--proxy", "http://127.0.0.1:3128"]),
    ({"output_fullpath": "-x.mp4", "proxy": "socks5://p:1"}, VIDEO_FORMAT + ["-o", "-x.mp4", "--proxy", "socks5://p:1"]),
    ({"proxy": 5, "output_fullpath": None}, VIDEO_FORMAT),  # only non-empty texts count
])
def test_video_argument_lists(monkeypatch, kwargs, middle):
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    url = "https://example.com/watch?v=1"
    argv, folder = t._video(url, **kwargs)
    # (the program: the one installed in this interpreter's environment, by its full path)
    assert os.path.basename(argv[0]) == "yt-dlp" and argv[1:] == middle + ["--", url] and folder == ""


@pytest.mark.parametrize("url", ["file:///etc/passwd", "--exec=touch x", "ftp://example.com/v", "http://", 7])
def test_video_takes_only_web_addresses(url):
    with pytest.raises(ValueError, match="视频地址必须是 http:// 或 https:// 开头的网址"):
        t._video(url)
    values, error = collect(t.download_video(url))
    assert values == ["处理中"] and isinstance(error, ValueError)


def test_tools_folder_joins_path_once_and_its_downloader_runs_by_full_path(tools):
    argv, folder = t._video("http://127.0.0.1/v")
    assert folder == str(tools) and os.path.dirname(argv[0]) != str(tools)
    script = fake_downloader(tools, "")
    for _ in range(2):
        argv, _ = t._video("http://127.0.0.1/v")
    assert argv[0] == str(script)
    entries = os.environ["PATH"].split(os.pathsep)
    assert entries.count(str(tools)) == 1 and entries[-1] == str(tools)


def test_video_animation_runs_while_the_downloader_works(tools):
    go = tools / "go"
    fake_downloader(tools, f"""
        while not os.path.exists({str(go)!r}):
            time.sleep(0.02)
    """)

    def on_value(v, out):
        if len(out) == len(ANIMATION) + 2:  # every frame once, and the first again
            go.write_text("")
    values, error = collect(t.download_video("http://127.0.0.1/v", "video", "", "out.mp4"), on_value)
    assert error is None
    frames = values[1:-1]
    assert values[0] == "处理中" and values[-1] == "已下载"
    assert frames[:len(ANIMATION) + 1] == list(ANIMATION) + [ANIMATION[0]]
    assert all(f == ANIMATION[i % len(ANIMATION)] for i, f in enumerate(frames))
    # the downloader writes into a folder of its own inside its working folder, removed after
    args = eval((tools / "args.txt").read_text())
    assert args[:-4] == VIDEO_FORMAT + ["-o", "out.mp4"] and args[-2:] == ["--", "http://127.0.0.1/v"]
    assert args[-4] == "-P" and os.path.dirname(args[-3]) == str(tools) and not os.path.exists(args[-3])


@pytest.mark.parametrize("code, last", [(0, "已下载"), (3, "执行出错")])
def test_a_chatty_downloader_does_not_stall(tools, code, last):
    # far more output than a pipe holds, on both pipes
    fake_downloader(tools, f"""
        for i in range(4000):
            sys.stdout.write("o" * 1000 + "\\n")
            sys.stderr.write("错" * 300 + "\\n")
        sys.stderr.write("ERROR: the end\\n")
        sys.exit({code})
    """)
    xloil.log.clear()
    values, error = collect(t.download_video("http://127.0.0.1/v"))
    assert error is None and values[0] == "处理中" and values[-1] == last
    errors = xloil.log.texts("error")
    if code:  # its error line, found at the end of all it wrote
        assert errors == ["执行出错: 下载程序 yt-dlp 没能下载 http://127.0.0.1/v（它的原话：the end）"]
    else:
        assert errors == []


def test_a_closed_cell_ends_its_downloader_and_what_it_wrote(tools):
    """A cell closed while the downloader runs (the host closes it when the cell is computed
    again, the runner when its time-out stops it): the downloader is ended and what it wrote
    so far goes with the download's own folder, as a partial download's file does; the tasks
    that read its output end with it."""
    begun = tools / "begun"
    fake_downloader(tools, f"""
        folder = sys.argv[sys.argv.index("-P") + 1]
        open(os.path.join(folder, "v.mp4.part"), "w").write("half of it")
        with open({str(begun)!r} + ".new", "w") as f:
            f.write(str(os.getpid()))
        os.replace({str(begun)!r} + ".new", {str(begun)!r})
        while True:  # (its output fills the pipes unless they are read)
            sys.stdout.write("o" * 1000 + "\\n")
            sys.stderr.write("e" * 1000 + "\\n")
    """)

    async def run():
        gen = t.download_video("http://127.0.0.1/v")
        assert [await gen.__anext__(), await gen.__anext__()] == ["处理中", ANIMATION[0]]
        deadline = asyncio.get_running_loop().time() + 60
        while not begun.exists() and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.02)  # it has written a part of the file
        await gen.aclose()
        others = asyncio.all_tasks() - {asyncio.current_task()}
        if others:
            await asyncio.wait(others, timeout=60)  # the readers and the clean-up end with the downloader
        return all(task.done() for task in others)
    assert asyncio.run(run())
    with pytest.raises(ProcessLookupError):  # ended, and its end collected
        os.kill(int(begun.read_text()), 0)
    assert [p.name for p in tools.iterdir() if p.name.startswith(".vt_Video-")] == []


INSTALL = "找不到下载程序 yt-dlp：请安装它（pip install yt-dlp），或把它放进"


@pytest.fixture
def no_installed_downloader(tmp_path, monkeypatch):
    """This interpreter's environment holds no downloader, and no package yt_dlp is
    installed: its scripts folder is an empty one, and the package's metadata is not found."""
    import importlib.metadata
    import sysconfig
    empty = tmp_path / "no-scripts"
    empty.mkdir()
    get_path = sysconfig.get_path
    monkeypatch.setattr(sysconfig, "get_path", lambda name, *a, **k: str(empty) if name == "scripts"
                        else get_path(name, *a, **k))
    distribution = importlib.metadata.distribution

    def no_downloader(name):
        if name in ("yt-dlp", "yt_dlp"):
            raise importlib.metadata.PackageNotFoundError(name)
        return distribution(name)
    monkeypatch.setattr(importlib.metadata, "distribution", no_downloader)


@pytest.mark.parametrize("case, said", [
    ("in no folder", INSTALL + "工具文件夹 {tools}"),
    ("no tools folder named", INSTALL + "程序搜索路径（PATH）中的文件夹"),
    ("tools folder missing", "工具文件夹 {tools} 不存在（它在环境变量 PYTHONEXECUTABLE 给出的程序上两层）："
                             "请检查这个变量，或建立这个文件夹并把下载程序 yt-dlp 放进去"),
    ("may not run", "下载程序 {tools}/yt-dlp 不能运行（没有运行它的权限）：请给它运行权限，或重新安装它（pip install yt-dlp）"),
])
def test_a_missing_downloader_is_logged(tools, monkeypatch, no_installed_downloader, case, said):
    """A downloader that cannot be started: the cell ends with the failure status, and the
    log says which program or folder is missing and how to get it."""
    monkeypatch.setenv("PATH", str(tools / "python"))
    if case == "no tools folder named":
        monkeypatch.delenv("PYTHONEXECUTABLE")
    elif case == "tools folder missing":
        tools = tools / "gone"
        monkeypatch.setenv("PYTHONEXECUTABLE", str(tools / "python" / "python.exe"))
    elif case == "may not run":
        fake_downloader(tools, "").chmod(0o644)
    xloil.log.clear()
    values, error = collect(t.download_video("http://127.0.0.1/v"))
    assert error is None and values == ["处理中", "执行出错"]
    assert xloil.log.texts("error") == ["执行命令出错：" + said.format(tools=tools)]


def test_a_downloader_that_cannot_start_is_said_under_the_cell(tmp_path):
    """Through the host runner, started with an environment's Python by its path (its bin
    folder not on the search path): a downloader in that bin folder that may not run (the
    first place that holds one, so no other runs in its stead) ends the cell with the
    failure status, and the reason under it names the program and what to do."""
    import openpyxl
    env = borrowing_env(tmp_path / "E")
    fake_downloader(env / "bin", "").chmod(0o644)
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vt_Video("http://127.0.0.1:9/v","video","")'
    wb.save(tmp_path / "in.xlsx")
    run_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONEXECUTABLE", "VIRTUAL_ENV")}
    proc = subprocess.run([str(env / "bin" / "python"), "-m", "vantorhost", "in.xlsx", "--out", "out.xlsx"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300, env=dict(run_env, PATH="/usr/bin:/bin"))
    assert openpyxl.load_workbook(tmp_path / "out.xlsx").active["A1"].value == "执行出错", proc.stdout + proc.stderr
    assert (f"Sheet!A1: vt_Video：执行命令出错：下载程序 {env}/bin/yt-dlp 不能运行（没有运行它的权限）："
            "请给它运行权限，或重新安装它（pip install yt-dlp）\n") in proc.stderr, proc.stderr


def test_real_downloader_fetches_video_and_extracts_sound(server, media, tmp_path):
    video = tmp_path / "v.%(ext)s"
    values, error = collect(t.download_video(server.url("/files/clip.mp4"), "video", "", str(video)))
    assert error is None and values[-1] == "已下载", xloil.log.texts()
    assert (tmp_path / "v.mp4").read_bytes() == (media / "clip.mp4").read_bytes()



def codec(path):
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", str(path)],
                          capture_output=True, text=True, check=True).stdout.split()


@pytest.mark.parametrize("output, video, sound", [
    ("", "clip [clip].mp4", "clip [clip].mp3"),                     # the downloader's own names
    ("v.%(ext)s", "v.mp4", "v.mp3"),
    ("{tmp}/got/%(title)s.%(ext)s", "got/clip.mp4", "got/clip.mp3"),  # a folder named with its path
])
def test_downloads_of_one_address_never_remove_or_replace_each_others_files(server, media, tmp_path, monkeypatch,
                                                                             output, video, sound):
    """The video and the sound of one address, twice each, side by side, beside a file the
    user had under the video's name: every download keeps its file (a taken name gets the
    next free one), the user's file is untouched, and no working folder is left."""
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    monkeypatch.chdir(tmp_path)
    (tmp_path / video).parent.mkdir(exist_ok=True)
    (tmp_path / video).write_bytes(b"the user's own file")
    xloil.log.clear()
    url = server.url("/files/clip.mp4")

    async def side_by_side():
        async def one(kind):
            return [v async for v in t.download_video(url, kind, "", output.format(tmp=tmp_path))][-1]
        return await asyncio.gather(*(one(kind) for kind in ("video", "audio", "video", "audio")))
    assert asyncio.run(side_by_side()) == ["已下载"] * 4, xloil.log.texts()
    assert (tmp_path / video).read_bytes() == b"the user's own file"
    videos = [video] + [f"{os.path.splitext(video)[0]} ({n}).mp4" for n in (2, 3)]
    sounds = [sound, f"{os.path.splitext(sound)[0]} (2).mp3"]
    for got in videos[1:]:
        assert (tmp_path / got).read_bytes() == (media / "clip.mp4").read_bytes()
    for got in sounds:
        assert codec(tmp_path / got) == ["mp3"]
    assert sorted(os.listdir((tmp_path / video).parent)) == sorted(os.path.basename(n) for n in videos + sounds)
    assert sorted(xloil.log.texts()) == sorted(f"{tmp_path / first} 已经有了，下载的文件另存为 {tmp_path / got}"
                                               for first, got in [(video, videos[1]), (video, videos[2]),
                                                                  (sound, sounds[1])])


@pytest.mark.parametrize("path, made", [("/files/clip.mp4", ["new/sub/clip.mp4"]), ("/status/404", [])])
def test_folders_a_template_names_are_made_only_for_a_finished_download(server, tmp_path, monkeypatch, path, made):
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    monkeypatch.chdir(tmp_path)
    values, error = collect(t.download_video(server.url(path), "video", "", str(tmp_path / "new/sub/%(title)s.%(ext)s")))
    assert error is None and values[-1] == ("已下载" if made else "执行出错")
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert left == made and (tmp_path / "new").exists() == bool(made)


def test_a_closed_download_leaves_nothing(server, tmp_path, monkeypatch):
    """A cell closed while the real downloader runs: the download ends there, as a closed
    file download does; neither a file nor its working folder stays."""
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    monkeypatch.chdir(tmp_path)

    async def closed_early():
        gen = t.download_video(server.url("/files/clip.mp4"), "video", "", "v.%(ext)s")
        assert [await gen.__anext__(), await gen.__anext__()] == ["处理中", ANIMATION[0]]
        await gen.aclose()
        others = asyncio.all_tasks() - {asyncio.current_task()}
        if others:
            await asyncio.wait(others, timeout=60)  # the downloader's end, and what it wrote removed
    asyncio.run(closed_early())
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["tone.m4a", "clip.mp4"])
def test_real_downloader_extracts_sound_from_a_direct_address(server, tmp_path, name):
    """Sound only, from a plain media file's address: a sound-only file, or a video whose
    sound is extracted (no sound-only format is offered for it)."""
    xloil.log.clear()
    values, error = collect(t.download_video(server.url(f"/files/{name}"), "audio", "", str(tmp_path / "a.%(ext)s")))
    assert error is None and values[-1] == "已下载", xloil.log.texts()
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            str(tmp_path / "a.mp3")], capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "mp3"


def test_real_downloader_failure_is_logged(server, tmp_path):
    xloil.log.clear()
    values, error = collect(t.download_video(server.url("/status/404"), "video", "", str(tmp_path / "x.%(ext)s")))
    assert error is None and values[-1] == "执行出错"
    assert "404" in xloil.log.texts("error")[0]


# where the downloader is looked for: a real environment made as scripts/install-host.sh
# makes its own, and stand-ins that say which place they were found in

PLACES = ("tools", "environment", "package", "PATH")


def stand_in(folder, place):
    """A yt-dlp stand-in in `folder` that writes `place` into the file named by RAN."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "yt-dlp"
    script.write_text(f'#!/bin/sh\necho {place} > "$RAN"\n')
    script.chmod(0o755)


def site_folder(base):
    """The site folder of packages of the environment or installation at `base`."""
    import sysconfig
    scheme = "venv" if "venv" in sysconfig.get_scheme_names() else "posix_prefix"
    return sysconfig.get_path("purelib", scheme, vars={"base": str(base), "platbase": str(base)})


def borrowing_env(folder, first=()):
    """A virtual environment made as scripts/install-host.sh makes the host's: no packages
    of its own, a path file naming the site folders `first`, then this environment's (where
    yt_dlp is installed), then the add-in's (the installed copy of VANTOR_HOST_PYTHON, else
    the source tree and its stand-ins). Its bin folder holds no downloader."""
    import sysconfig
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True)
    sites = [*first, sysconfig.get_path("purelib"), sysconfig.get_path("platlib")]
    host = os.environ.get("VANTOR_HOST_PYTHON")
    if host:
        sites.append(subprocess.run([host, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                    capture_output=True, text=True, check=True).stdout.strip())
    else:
        sites += [ROOT, os.path.join(ROOT, "standins")]
    pathlib.Path(site_folder(folder), "_parent_env.pth").write_text("\n".join(dict.fromkeys(sites)) + "\n")
    return folder


@pytest.mark.parametrize("holding, runs, record", [
    (PLACES, "tools", True),             # the tools folder beats every other place
    (PLACES[1:], "environment", True),   # the environment's scripts folder beats the package's and PATH
    (PLACES[2:], "package", True),       # the package's environment beats PATH
    (PLACES[2:], "package", False),      # (a package installed without a record of its files)
    (PLACES[3:], "PATH", True),
    ((), None, True),                    # in no place: the cell says how to get it
])
def test_the_downloader_is_looked_for_place_by_place(tmp_path, holding, runs, record):
    """An environment E that borrows its packages through a path file, as the one the host
    runs in for the tests: the places hold stand-ins, and the first place in order (tools
    folder, E's bin folder, the environment the package yt_dlp was installed in, PATH) is
    the one whose downloader runs. The package here is a record of its own, installed in a
    folder D whose bin holds its program (found before the real one)."""
    pkg, tools, path = tmp_path / "D", tmp_path / "T", tmp_path / "P"
    info = pathlib.Path(site_folder(pkg)) / "yt_dlp-0.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: yt-dlp\nVersion: 0.0\n")
    if record:
        (info / "RECORD").write_text("../../../share/bash-completion/completions/yt-dlp,,\n../../../bin/yt-dlp,,\n"
                                     "yt_dlp-0.0.dist-info/METADATA,,\n")
        stand_in(pkg / "share" / "bash-completion" / "completions", "completion")  # listed first, never run
    env = borrowing_env(tmp_path / "E", first=[site_folder(pkg)])
    (tools / "python").mkdir(parents=True)
    path.mkdir()
    for place, folder in zip(PLACES, (tools, env / "bin", pkg / "bin", path)):
        if place in holding:
            stand_in(folder, place)
    ran = tmp_path / "ran.txt"
    # (PYTHONEXECUTABLE is the host's, set inside it: a Python started with it set takes it
    # for its own program)
    driver = textwrap.dedent(f"""
        import asyncio, os, xloil
        import vantorpy.toolcells as t
        os.environ["PYTHONEXECUTABLE"] = {str(tools / "python" / "python.exe")!r}
        async def main():
            return [v async for v in t.download_video("http://127.0.0.1:9/v")]
        print(asyncio.run(main())[-1])
        print(xloil.log.texts("error"))
    """)
    run_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONEXECUTABLE", "VIRTUAL_ENV")}
    run_env.update(PATH=f"{path}:/usr/bin:/bin", RAN=str(ran))
    proc = subprocess.run([str(env / "bin" / "python"), "-c", driver], capture_output=True, text=True, env=run_env,
                          cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    last, errors = proc.stdout.splitlines()[-2:]
    if runs:
        assert last == "已下载" and ran.read_text().strip() == runs, proc.stdout + proc.stderr
    else:
        assert last == "执行出错" and not ran.exists()
        assert eval(errors) == [f"执行命令出错：{INSTALL}工具文件夹 {tools}"]


# ---------------------------------------------------------------------------------------
# what a downloader that ran and failed says: the real one against loopback peers

@pytest.fixture
def short_waits(tmp_path, monkeypatch):
    """The downloader's own settings file (where a user sets its options) gives it a
    2-second network time-out instead of 20."""
    (tmp_path / "config" / "yt-dlp").mkdir(parents=True)
    (tmp_path / "config" / "yt-dlp" / "config").write_text("--socket-timeout 2\n")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))


REFUSED = "下载程序 yt-dlp 连接不上视频地址 {url} 的服务器 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）：请检查地址和网络"
NOT_HERE = "视频地址 {url} 的服务器 127.0.0.1:{port} 回答 404（没有这个地址）：请检查地址是否正确、能否在浏览器中打开"
SILENT = "视频地址 {url} 的服务器 127.0.0.1:{port} 没有在限定时间内回答：请检查网络，或稍后再试"
UNSUPPORTED = ("下载程序 yt-dlp 不支持这个地址 {url}：它不认识这个网站，那个网页里也没有找到视频；"
               "请填写视频所在网页或视频文件的地址")


@pytest.mark.parametrize("case, url, proxy, said", [
    ("refused", "http://127.0.0.1:{closed}/v", "", REFUSED),
    ("unknown host", "http://no-such-host.invalid/v", "",
     "下载程序 yt-dlp 连接不上视频地址 {url} 的服务器 no-such-host.invalid（找不到这个主机（域名解析失败））：请检查地址和网络"),
    ("404", "{server}/status/404", "", NOT_HERE),
    ("403", "{server}/status/403", "",
     "视频地址 {url} 的服务器 127.0.0.1:{port} 回答 403（拒绝访问）：这个视频可能要登录才能看，或不对这里公开：请在浏览器中确认能否打开"),
    ("never answers", "{server}/hang", "", SILENT),
    ("cut off half way", "{server}/dropped/200000", "",
     "视频地址 {url} 的服务器 127.0.0.1:{port} 在下载途中断开了连接（只收到一部分，重试也没有收全）：请稍后再试，或检查网络"),
    ("sends nothing", "{server}/unsized/0", "",
     "视频地址 {url} 的服务器 127.0.0.1:{port} 没有发来任何数据：请检查地址是否正确、能否在浏览器中打开，或稍后再试"),
    ("no video", "{server}/files/page.html", "", UNSUPPORTED),
    ("https to http", "https://127.0.0.1:{port}/files/clip.mp4", "",
     "与视频地址 {url} 的服务器 127.0.0.1:{port} 建立安全连接（SSL）失败：请检查地址开头的 http:// 或 https:// 是否写对，或检查网络"),
    ("proxy refused", "{server}/files/clip.mp4", "http://127.0.0.1:{closed}",
     "下载程序 yt-dlp 连接不上代理服务器 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）："
     "请检查参数 proxy 给出的代理地址 http://127.0.0.1:{closed}，或不填代理直接连接"),
])
def test_a_failed_download_says_why_in_chinese(server, tools, short_waits, case, url, proxy, said):
    """The real downloader, found in this interpreter's environment, fails against a peer on
    the loopback interface: the cell ends with the failure status, and the log's error line
    is "执行出错: " and one Chinese sentence naming the address and the cause, never the
    downloader's English."""
    where = dict(server=server.url("").rstrip("/"), port=server.port, closed=closed_port())
    url, proxy = url.format(**where), proxy.format(**where)
    xloil.log.clear()
    values, error = collect(t.download_video(url, "video", proxy))
    assert error is None and values[0] == "处理中" and values[-1] == "执行出错"
    assert xloil.log.texts("error") == ["执行出错: " + said.format(url=url, **where)]


CONNECTION = "ERROR: [generic] v: Unable to download webpage: HTTPConnection(host='{host}', port={port}): {cause}"


@pytest.mark.parametrize("output, url, proxy, said", [
    # the operating systems' words for the same causes
    (CONNECTION.format(host="127.0.0.1", port=9, cause="[WinError 10061] No connection could be made because "
                       "the target machine actively refused it"), "http://127.0.0.1:9/v", "",
     "下载程序 yt-dlp 连接不上视频地址 {url} 的服务器 127.0.0.1:9（连接被拒绝，那里没有服务在监听）：请检查地址和网络"),
    (CONNECTION.format(host="v.example", port=443, cause="Failed to resolve 'v.example' ([Errno 11001] getaddrinfo failed)"),
     "https://v.example/watch?v=1", "",
     "下载程序 yt-dlp 连接不上视频地址 {url} 的服务器 v.example（找不到这个主机（域名解析失败））：请检查地址和网络"),
    (CONNECTION.format(host="cdn.example", port=443, cause="[Errno 101] Network is unreachable"),
     "https://v.example/watch?v=1", "",  # the server it went on to: named as the downloader names it
     "下载程序 yt-dlp 连接不上视频地址 {url} 的服务器 cdn.example:443（网络不可达）：请检查地址和网络"),
    (CONNECTION.format(host="::1", port=8080, cause="Connection to ::1 timed out. (connect timeout=20.0)"),
     "http://[::1]:8080/v", "", "视频地址 {url} 的服务器 [::1]:8080 没有在限定时间内回答：请检查网络，或稍后再试"),
    ("ERROR: [generic] v: Unable to download webpage: [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: "
     "self-signed certificate (_ssl.c:1006)", "https://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 的证书不受信任（证书校验没有通过）：请确认地址无误、能在浏览器中打开"),
    ("ERROR: [generic] v: Unable to download webpage: ('Connection aborted.', RemoteDisconnected('Remote end closed "
     "connection without response'))", "http://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 在下载时断开了连接（连接被对方断开）：请稍后再试，或检查网络"),
    # a transfer cut half way (a progress line's carriage return before the words), an empty answer
    ("[download]   5.0% of 195.31KiB\rERROR: \r[download] Got error: 100000 bytes read, 100000 more expected. "
     "Giving up after 10 retries\n", "http://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 在下载途中断开了连接（只收到一部分，重试也没有收全）：请稍后再试，或检查网络"),
    ("ERROR: Did not get any data blocks\n", "http://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 没有发来任何数据：请检查地址是否正确、能否在浏览器中打开，或稍后再试"),
    ("ERROR: \r[download] Got error: something new\n", "http://v.example/v", "",
     "下载程序 yt-dlp 没能下载 {url}（它的原话：[download] Got error: something new）"),
    # statuses
    ("ERROR: [youtube] x: Unable to download API page: HTTP Error 429: Too Many Requests", "https://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 回答 429（请求太多）：请稍后再试"),
    ("ERROR: [generic] v: Unable to download webpage: HTTP Error 503: Service Unavailable\r\n", "https://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 回答 503（服务器出错）：请稍后再试"),
    ("ERROR: [generic] v: Unable to download webpage: HTTP Error 418: I'm a teapot", "https://v.example/v", "",
     "视频地址 {url} 的服务器 v.example 回答 418（拒绝了请求）：请检查地址是否正确、能否在浏览器中打开"),
    # a proxy, and words that name one when none was given
    ("ERROR: [generic] v: Unable to download webpage: ('Unable to connect to proxy', NameResolutionError("
     "\"HTTPConnection(host='proxy.lan', port=3128): Failed to resolve 'proxy.lan' ([Errno -2] Name or service not "
     "known)\"))", "https://v.example/v", "http://proxy.lan:3128",
     "下载程序 yt-dlp 连接不上代理服务器 proxy.lan:3128（找不到这个主机（域名解析失败））："
     "请检查参数 proxy 给出的代理地址 http://proxy.lan:3128，或不填代理直接连接"),
    ("ERROR: [generic] v: Unable to download webpage: Tunnel connection failed: 407 Proxy Authentication Required",
     "https://v.example/v", "socks5://127.0.0.1:1080",
     "下载程序 yt-dlp 连接不上代理服务器 127.0.0.1:1080（连接失败）：请检查参数 proxy 给出的代理地址 "
     "socks5://127.0.0.1:1080，或不填代理直接连接"),
    # ffmpeg missing (no tools folder named)
    ("WARNING: x\nERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path using "
     "--ffmpeg-location\n", "https://v.example/v", "",
     "下载程序 yt-dlp 要用的 ffmpeg 找不到（把视频和声音合成一个文件、转成 mp3 都要用它）：请安装 ffmpeg，"
     "或把它放进程序搜索路径（PATH）中的文件夹"),
    # the rest: its own words, after a Chinese sentence naming the address
    ("[debug] x\nWARNING: [youtube] retrying\nERROR: [youtube] abc: Video unavailable. This video is private\n",
     "https://v.example/v", "",
     "下载程序 yt-dlp 没能下载 {url}（它的原话：[youtube] abc: Video unavailable. This video is private）"),
    ("ERROR: one\r\nERROR: two\r\n", "https://v.example/v", "", "下载程序 yt-dlp 没能下载 {url}（它的原话：one；two）"),
    ("Traceback (most recent call last):\n  ...\nKeyError: 'x'\n\n", "https://v.example/v", "",
     "下载程序 yt-dlp 没能下载 {url}（它的原话：Traceback (most recent call last):；...；KeyError: 'x'）"),
    ("ERROR: " + "字" * 700, "https://v.example/v", "", "下载程序 yt-dlp 没能下载 {url}（它的原话：" + "字" * 600 + "…）"),
    # a login or a token in the address or the proxy's: masked where the reason names them, and
    # where the downloader's words repeat them
    ("ERROR: [generic] v: Unable to download webpage: HTTP Error 403: Forbidden",
     "https://me:pa55word@v.example/v?id=7&token=SECRET-TOKEN", "",
     "视频地址 https://***@v.example/v?id=7&token=*** 的服务器 v.example 回答 403（拒绝访问）：这个视频可能要登录才能看，"
     "或不对这里公开：请在浏览器中确认能否打开"),
    ("ERROR: [generic] Unable to download https://v.example/v?X-Amz-Signature=abc%2Fdef123&e=1 as "
     "https://v.example/v?X-Amz-Signature=abc/def123&e=1: gone", "https://v.example/v?X-Amz-Signature=abc%2Fdef123&e=1", "",
     "下载程序 yt-dlp 没能下载 https://v.example/v?X-Amz-Signature=***&e=1（它的原话：[generic] Unable to download "
     "https://v.example/v?X-Amz-Signature=***&e=1 as https://v.example/v?X-Amz-Signature=***&e=1: gone）"),
    ("ERROR: [generic] v: Unable to download webpage: Tunnel connection failed: 407 Proxy Authentication Required",
     "https://v.example/v", "http://bob:s3cret-pass@proxy.lan:3128",
     "下载程序 yt-dlp 连接不上代理服务器 proxy.lan:3128（连接失败）：请检查参数 proxy 给出的代理地址 "
     "http://***@proxy.lan:3128，或不填代理直接连接"),
    ("", "https://v.example/v", "", "下载程序 yt-dlp 没能下载 {url}（它以退出码 2 结束，没有说明原因）"),
    ("\n \r\n", "https://v.example/v", "", "下载程序 yt-dlp 没能下载 {url}（它以退出码 2 结束，没有说明原因）"),
])
def test_the_downloader_output_read_for_its_cause(monkeypatch, output, url, proxy, said):
    """The cause read from the downloader's error output, as other systems and other
    failures word it: the kinds it knows are one Chinese sentence; any other quotes its
    error lines (or its last lines) after a Chinese sentence naming the address."""
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    assert t._video_failure(output, url, proxy, 2) == said.format(url=url)


def test_a_download_runs_and_fails_as_a_user_runs_it(server, short_waits, tmp_path):
    """Through the host runner started with the environment's Python by its path, its bin
    folder not on the search path (PATH=/usr/bin:/bin), no tools folder: the downloader
    installed with the package yt_dlp is found and runs; its failures are said under the
    cells in Chinese."""
    import openpyxl
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from hostrun import run_host

    closed = closed_port()
    urls = {"A1": server.url("/files/clip.mp4"), "A2": f"http://127.0.0.1:{closed}/v", "A3": server.url("/status/404"),
            "A4": server.url("/hang"), "A5": server.url("/files/page.html")}
    wb = openpyxl.Workbook()
    for cell, url in urls.items():
        wb.active[cell] = f'=vt_Video("{url}","video","")'
    env = {k: v for k, v in os.environ.items() if k != "PYTHONEXECUTABLE"}
    env.update(PATH="/usr/bin:/bin")
    proc, out = run_host(wb, tmp_path, env=env)
    values = {c.coordinate: c.value for c in openpyxl.load_workbook(out).active["A"]}
    shown = proc.stdout + proc.stderr
    assert values == {"A1": "已下载", "A2": "执行出错", "A3": "执行出错", "A4": "执行出错", "A5": "执行出错"}, shown
    where = dict(port=server.port, closed=closed)
    for cell, said in (("A2", REFUSED), ("A3", NOT_HERE), ("A4", SILENT), ("A5", UNSUPPORTED)):
        assert f"Sheet!{cell}: vt_Video：执行出错: {said.format(url=urls[cell], **where)}\n" in proc.stderr, shown
    assert "ERROR" not in shown and "Errno" not in shown and "找不到下载程序" not in shown


# ---------------------------------------------------------------------------------------
# the converter's argument lists

A2V = ["-f", "lavfi", "-i", "color=black:s=1280x720:r=30", "-shortest", "-c:v", "libx264", "-preset", "fast",
       "-c:a", "aac", "-b:a", "192k", "-map", "0:a", "-map", "1:v"]
V2V = ["-c:v", "libx264", "-crf", "23", "-preset", "fast", "-c:a", "copy"]
V2MOV = ["-c:v", "libx264", "-crf", "23", "-preset", "fast", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"]
VP9 = ["-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-cpu-used", "4", "-c:a", "libopus",
       "-b:a", "128k"]


@pytest.mark.parametrize("src, dest, middle", [
    ("tone.wav", "clip.mp4", A2V),
    ("clip.mp4", "talk.flac", ["-vn", "-c:a", "flac"]),
    ("tone.wav", "b.flac", ["-c:a", "flac", "-compression_level", "8"]),
    ("clip.mp4", "b.aac", ["-vn", "-c:a", "aac", "-b:a", "192k"]),
    ("tone.m4a", "b.aac", ["-c:a", "aac", "-b:a", "256k"]),
    ("tone.wav", "b.mp3", ["-c:a", "libmp3lame", "-q:a", "0"]),
    ("clip.mp4", "b.wav", ["-vn", "-c:a", "pcm_s16le"]),
    ("tone.wav", "b.m4a", ["-c:a", "aac", "-b:a", "256k"]),
    ("clip.mp4", "b.mkv", V2V),
    ("clip.mp4", "B.MOV", V2MOV),  # extensions are compared without regard to case
    ("clip.mp4", "b.avi", V2V[:-1] + ["libmp3lame", "-q:a", "2"]),
    ("clip.mp4", "b.webm", VP9),
    ("tone.wav", "b.webm", A2V[:5] + VP9 + A2V[-4:]),
])
def test_conversion_lists_run_with_ffmpeg(media, tmp_path, monkeypatch, src, dest, middle):
    monkeypatch.chdir(media)  # a relative source is taken from the current folder
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)
    out = tmp_path / dest
    cmd = t.convert_media_cmd(src, str(out))
    assert cmd == ["ffmpeg.exe", "-y", "-i", str(media / src)] + middle + [str(out)]
    subprocess.run(["ffmpeg", "-loglevel", "error", *cmd[1:]], check=True, timeout=120)
    assert out.stat().st_size > 0


AUDIO = (".mp3", ".wav", ".m4a", ".flac", ".aac")
VIDEO = (".mp4", ".mkv", ".mov", ".avi", ".webm")


@pytest.fixture(scope="module")
def every_format(tmp_path_factory):
    """One second of sound, and of a small picture with sound, in every supported format,
    as ffmpeg writes each by default."""
    folder = tmp_path_factory.mktemp("formats")
    tone = ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"]
    picture = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"]
    for ext in AUDIO:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *tone, f"in{ext}"], check=True, cwd=folder)
    for ext in VIDEO:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *picture, *tone, "-shortest", f"in{ext}"],
                       check=True, cwd=folder)
    return folder


def test_every_conversion_runs_with_ffmpeg(every_format, tmp_path, monkeypatch):
    """Every list the converter can give, run by the real ffmpeg: each source format to each
    destination format gives a file with a picture where the destination is a video and
    with sound."""
    from concurrent.futures import ThreadPoolExecutor
    monkeypatch.delenv("PYTHONEXECUTABLE", raising=False)

    def convert(pair):
        src, dest = pair
        out = tmp_path / f"{src[1:]}-to{dest}"
        cmd = t.convert_media_cmd(str(every_format / f"in{src}"), str(out))
        assert isinstance(cmd, list) and cmd[0] == "ffmpeg.exe", cmd
        run = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *cmd[1:]], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            return f"{src} → {dest}: {' '.join(cmd[1:-1])}\n{run.stderr.strip()}"
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                str(out)], capture_output=True, text=True, timeout=60)
        kinds = sorted(set(probe.stdout.split()))
        want = ["audio", "video"] if dest in VIDEO else ["audio"]
        return None if kinds == want else f"{src} → {dest}: streams {kinds}, wanted {want}"

    pairs = [(s, d) for s in AUDIO + VIDEO for d in AUDIO + VIDEO]
    with ThreadPoolExecutor(4) as pool:
        failed = [f for f in pool.map(convert, pairs) if f]
    assert not failed, "\n\n".join(failed)


def test_converter_lives_in_the_tools_folder(media, tools):
    cmd = t.convert_media_cmd(str(media / "tone.wav"), "x.mp3")
    assert cmd[0] == str(tools / "ffmpeg.exe") and cmd[-1] == os.path.abspath("x.mp3")


FORMATS = ("格式不支持\n支持的音频格式：['.mp3', '.wav', '.m4a', '.flac', '.aac']\n"
           "支持的视频格式：['.mp4', '.mkv', '.mov', '.avi', '.webm']\n当前转换：")


@pytest.mark.parametrize("src, dest, message", [
    ("notes.txt", "b.mp3", FORMATS + ".txt → .mp3"),
    ("tone.wav", "b.gif", FORMATS + ".wav → .gif"),
    ("noext", "b.mp3", FORMATS + " → .mp3"),
    ("tone.wav", "out.mp3/b", FORMATS + ".wav → "),  # the extension of the name, not of a folder
    ("tone.wav", "tone.wav", "目标文件与源文件相同: {media}/tone.wav"),
    ("tone.wav", "./sub/../TONE.wav", None),  # another file on a case-sensitive disk: accepted
    ("link.wav", "tone.wav", "目标文件与源文件相同: {media}/tone.wav"),
])
def test_conversion_refusals(media, monkeypatch, src, dest, message):
    monkeypatch.chdir(media)
    (media / "notes.txt").write_text("x")
    (media / "noext").write_text("x")
    if not (media / "link.wav").exists():
        os.symlink(media / "tone.wav", media / "link.wav")
    result = t.convert_media_cmd(src, dest)
    if message is None:
        assert isinstance(result, list)
    else:
        assert result == (False, message.format(media=media))


@pytest.mark.parametrize("src, error, text", [
    ("missing.mp3", FileNotFoundError, "源文件不存在: {media}/missing.mp3"),
    ("dir.mp3", IsADirectoryError, "源路径是目录不是文件"),
])
def test_conversion_source_must_be_a_file(media, monkeypatch, src, error, text):
    monkeypatch.chdir(media)
    (media / "dir.mp3").mkdir(exist_ok=True)
    with pytest.raises(error) as e:
        t.convert_media_cmd(src, "b.wav")
    assert str(e.value) == text.format(media=media)


# ---------------------------------------------------------------------------------------
# the formulas, evaluated by the host runner

def test_formulas_in_the_host_runner(server, media, tmp_path):
    import openpyxl
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from hostrun import run_host

    (tmp_path / "song.mp3").write_bytes(b"")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    picture = server.url("/files/pic.png")
    ws["A1"] = '=vt_Qrcode("你好 world",3,,)'
    ws["A2"] = '=vt_Qrcode("abc",4,100,120)'
    ws["A3"] = f'=vt_Image("{picture}",1,,)'
    ws["A4"] = f'=vt_Image("{picture}",2,,)'
    ws["A5"] = f'=vt_Download("{server.url("/sized/3000")}","got.bin")'
    ws["A6"] = f'=vt_Video("{server.url("/files/clip.mp4")}","video","")'
    # the run works in a folder of its own: input files are named with their folder
    ws["A7"] = f'=vt_Convert_Media("{tmp_path}/song.mp3","{tmp_path}/song.wav")'
    ws["A8"] = f'=vt_Convert_Media("{tmp_path}/song.mp3","{tmp_path}/song.txt")'
    ws["A9"] = '=vt_Qrcode("",1,,)'
    ws["B1"] = f"{tmp_path}/song.mp3"
    ws["A10"] = '=vt_Convert_Media("$B$1","T!$B$2")'  # picked cells, as the dialog writes them
    ws["B2"] = f"{tmp_path}/song.m4a"
    proc, out = run_host(wb, tmp_path)  # not --quiet: the console names the file kept beside the copy
    log = proc.stdout + proc.stderr
    values = {c.coordinate: c.value for c in openpyxl.load_workbook(out)["T"]["A"]}
    pictures = {name[2:-4]: Image.open(tmp_path / "out.pages" / name)  # saved as "T!A1.png" beside the copy
                for name in os.listdir(tmp_path / "out.pages") if name.endswith(".png")}
    assert sorted(pictures) == ["A1", "A2", "A3", "A4"], log
    assert decode(pictures["A1"]) == "%E4%BD%A0%E5%A5%BD%20world" and pictures["A1"].size == t.qrcode("你好 world").size
    assert pictures["A2"].size == (120, 100) and decode(pictures["A2"]) == "abc"
    assert pictures["A3"].size == (27, 20) and pictures["A4"].size == (64, 20)  # a standard cell
    # a file named without a folder is written in the run's working folder and kept beside the copy
    assert values["A5"] == "下载完毕" and (tmp_path / "out.pages" / "got.bin").read_bytes() == pattern(3000)
    assert not (tmp_path / "got.bin").exists() and f"本次运行写出的文件：{tmp_path}/out.pages/got.bin" in log
    assert values["A6"] == "已下载"
    assert values["A7"] == f"ffmpeg.exe -y -i {tmp_path}/song.mp3 -c:a pcm_s16le {tmp_path}/song.wav"
    assert values["A8"].startswith("格式不支持\n") and values["A8"].endswith("当前转换：.mp3 → .txt")
    assert values["A9"] == "请输入要生成二维码的内容"
    assert values["A10"] == f"ffmpeg.exe -y -i {tmp_path}/song.mp3 -c:a aac -b:a 256k {tmp_path}/song.m4a"
