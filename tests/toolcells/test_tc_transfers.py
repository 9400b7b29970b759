"""Downloads and pictures by address through the installed runner, against a loopback web
server that behaves as real ones do: bodies sent gzip-encoded (Content-Length counts the
encoded bytes), Chinese error pages in GBK that name their charset in no header, redirects
to addresses that are no web address or that carry a token, a body of unknown size, a
picture that never ends, pictures of very many pixels, a page labelled as a picture, and
addresses copied with blanks around them; bodies compressed whole, cut before their end
(however the answer ends), damaged or in an unknown coding; pictures sent steadily for
longer than the pause allowed, or pausing past it, or answering late. The server counts
what it is asked."""
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

import openpyxl
import pytest
from PIL import Image

from hostrun import ROOT, host_command, host_env, problems, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import CODED, GZIPPED, FileServer, coded, pattern  # noqa: E402

import vantorpy.toolcells as t  # noqa: E402

PAGE_WORDS = "对不起，您访问的页面不存在"
NOT_FOUND = ("服务器 {host} 没有给出文件（HTTP 状态码 404，没有这个地址；服务器的原话：" + PAGE_WORDS + "）：请检查{what}是否正确、"
             "能否在浏览器中打开")
SENT_ELSEWHERE = ("服务器 {host} 把{what}转到了一个不是网页的地址（{target}），只有 http:// 或 https:// 开头的地址能下载："
                  "请在浏览器中打开{what}，看它转到哪里；或向文件的提供者要一个直接下载的网址")
ECHOED = ("服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：Error Request: GET /echo/403?access_token=*** "
          "Authorization:）：请确认有权下载这个文件；带签名或口令的下载地址过期后也会被拒绝，请向文件的提供者要一个新的地址")
PICK = "请填写图片本身的网址，可在浏览器中右键点图片，选“复制图片地址”"
SECRETS = ("FTPSECRET1", "ECHOSECRET2")

# the paths asked for, each in a cell of its own; where a redirect leads (percent-encoded
# into the query, as a server's Location carries it)
TO_FTP = "/redirect?to=ftp%3A%2F%2Ffiles.example%2Fa.csv%3Faccess_token%3DFTPSECRET1"
TO_FILE = "/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd"
TO_SCRIPT = "/redirect?to=javascript%3Aalert(1)"
TO_ECHO = "/redirect?to=%2Fecho%2F403%3Faccess_token%3DECHOSECRET2"
ELSEWHERE = {TO_FTP: "'ftp://files.example/a.csv?access_token=***'", TO_FILE: "'file:///etc/passwd'",
             TO_SCRIPT: "'javascript:alert(1)'"}

# cell -> (path, what the cell ends with: the file's bytes, or the reason after "vt_Download：")
DOWNLOADS = {
    "A1": ("/gzip/csv", GZIPPED["csv"]),
    "A2": ("/gzip/random", GZIPPED["random"]),
    "A3": ("/gzip/zeros", GZIPPED["zeros"]),
    "A4": ("/page/404/bare", NOT_FOUND),
    "A5": ("/page/404/meta", NOT_FOUND),
    "A6": ("/page/404/equiv", NOT_FOUND),
    "A7": ("/page/404/untyped", NOT_FOUND),
    "A8": (TO_FTP, SENT_ELSEWHERE),
    "A9": (TO_FILE, SENT_ELSEWHERE),
    "A10": (TO_SCRIPT, SENT_ELSEWHERE),
    "A11": (TO_ECHO, ECHOED),
    "A12": ("/unsized/70000", pattern(70000)),
}
# cell -> (path, the reason after "vt_Image：", or None for a picture)
PICTURES = {
    "B1": ("/page/404/bare", NOT_FOUND),
    "B2": ("/page/404/meta", NOT_FOUND),
    "B3": (TO_FTP, SENT_ELSEWHERE),
    "B4": (TO_SCRIPT, SENT_ELSEWHERE),
    "B5": (TO_ECHO, ECHOED),
    "B6": ("/mislabelled/html", "{what}给出的不是能放进单元格的图片（服务器 {host} 把发来的内容标为 image/png 类型，但它其实是文字，"
           "上面写着：" + PAGE_WORDS + "）：" + PICK),
    "B7": ("/mislabelled/noise", "{what}给出的不是能放进单元格的图片（服务器 {host} 把发来的内容标为 image/png 类型，但从中读不出图片"
           "（它不全、已损坏，或是不认识的图片格式））：" + PICK),
    "B8": ("/files/huge.png", "图片太大：它有 400000000 个像素，超过了能安全读入的 178956970 个像素：请换一张小一些的图片，"
           "或先把图片缩小再放到网上"),
    "B9": ("/files/wide.png", None),
    "B10": ("/files/small.png", None),
}


def png_header(width, height):
    """A PNG that says its size and holds no pixels (its reader stops at the size)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)) + \
        chunk(b"IEND", b"")


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    (folder / "huge.png").write_bytes(png_header(20000, 20000))
    # a real photograph's size: 2.4 MB that does not shrink in a PNG
    Image.frombytes("RGB", (900, 900), __import__("random").Random(3).randbytes(900 * 900 * 3)).save(
        folder / "big.png")
    Image.new("1", (10000, 10000)).save(folder / "wide.png")
    Image.new("RGB", (40, 30), "red").save(folder / "small.png")
    server = FileServer(str(folder)).start()
    yield server
    server.stop()


def run_book(web, folder, downloads, pictures, pause, *options, blanks=("", "", "", ""), more=None):
    """(completed run, the copy's sheet, `folder`) of one book of the tables' downloads and
    pictures (cell -> (path, …)), their addresses written with `blanks` around them (before
    and after a download's, before and after a picture's), and the formulas of `more`; a
    transfer's pause of `pause` seconds (VANTOR_DOWNLOAD_TIMEOUT)."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for cell, (path, _) in downloads.items():
        ws[cell] = f'=vt_Download("{blanks[0]}{web.url(path)}{blanks[1]}","{cell}.bin")'
    for cell, (path, _) in pictures.items():
        ws[cell] = f'=vt_Image("{blanks[2]}{web.url(path)}{blanks[3]}",1,,)'
    for cell, formula in (more or {}).items():
        ws[cell] = formula
    env = dict(os.environ, PATH="/usr/bin:/bin", VANTOR_DOWNLOAD_TIMEOUT=str(pause))
    proc, out = run_host(wb, folder, *options, env=env, timeout=240)
    return proc, openpyxl.load_workbook(out)["T"], folder


def ends_as(run, cell, want, reason):
    """The cell of `run` ended as `want` says: the bytes its file holds, None for a picture
    placed, else with `reason` said and nothing kept where its file or picture would be."""
    proc, got, folder = run
    said = problems(proc).get(cell)
    if isinstance(want, bytes):  # a whole file, whatever its encoding on the way
        assert said is None and got[cell].value == "下载完毕", (said, proc.stderr[-2000:])
        assert (folder / "out.pages" / f"{cell}.bin").read_bytes() == want
    elif want is None:  # a picture in the cell
        assert said is None, (said, proc.stderr[-2000:])
        assert os.path.exists(folder / "out.pages" / f"T!{cell}.png")
    else:
        assert said == reason, said
        assert not list((folder / "out.pages").glob(f"*{cell}.*"))


@pytest.fixture(scope="module")
def run(web, tmp_path_factory):
    """The run of one book of downloads and pictures, each address written with blanks
    around it; stopped by --timeout, which only the download of unknown size that stalls
    runs into."""
    more = {"C1": f'=vt_Download("{web.url("/unsizedstall/60000")}","C1.bin")',
            "D1": '=vt_Qrcode("' + "字" * 300 + '",1,,)', "D2": '=vt_Qrcode("' + "字" * 205 + '",1,,)'}
    return run_book(web, tmp_path_factory.mktemp("transfers"), DOWNLOADS, PICTURES, 60, "--timeout", "12",
                    blanks=("  ", " ", " ", "  "), more=more)


@pytest.mark.parametrize("cell, name, what, table", [
    *[(c, "vt_Download", "下载的网址", DOWNLOADS) for c in DOWNLOADS],
    *[(c, "vt_Image", "图片的网址", PICTURES) for c in PICTURES],
], ids=lambda v: v if isinstance(v, str) and v[:1] in "AB" and v[1:].isdigit() else "")
def test_each_transfer_ends_as_the_server_sent_it(web, run, cell, name, what, table):
    path, want = table[cell]
    reason = isinstance(want, str) and f"{name}：" + want.format(host=f"127.0.0.1:{web.port}", what=what,
                                                                target=ELSEWHERE.get(path, ""))
    ends_as(run, cell, want, reason)


def test_addresses_are_sent_without_blanks_and_nothing_leaks(web, run):
    proc, got, folder = run
    assert not [p for p in web.paths if "%20" in p.split("?")[0] or p.startswith("/ ")]
    assert sum(p == "/gzip/csv" for p in web.paths) == 1
    # (the formulas' own texts, which hold the addresses as the user wrote them, left out)
    shown = "".join(problems(proc).values()) + "".join(
        str(c.value) for row in got.iter_rows() for c in row if c.value is not None and not str(c.value).startswith("="))
    assert "access_token=***" in shown and not [s for s in SECRETS if s in shown]
    # a picture of very many pixels opens without the picture library's English warning
    assert "DecompressionBombWarning" not in proc.stdout + proc.stderr


def test_a_download_of_unknown_size_shows_its_count_alone(run):
    proc, got, _ = run
    assert got["C1"].value == "已下载 60000 bytes", proc.stderr[-2000:]
    assert "已下载 60000 bytes" in problems(proc)["C1"]


@pytest.mark.parametrize("cell, reason", [
    ("D1", "vt_Qrcode：二维码的内容太长：写进二维码时它有 2700 个字符（一个汉字或全角符号占 9 个，空格和大部分英文符号占 3 个），"
           "这样的内容一个二维码最多放 1851 个：请缩短内容（全是汉字时最多约 205 个），或把长内容放在网页上，二维码只放网址"),
    ("D2", None),
])
def test_a_qr_code_over_its_capacity_says_the_limit(run, cell, reason):
    proc, got, folder = run
    assert problems(proc).get(cell) == reason
    assert os.path.exists(folder / "out.pages" / f"T!{cell}.png") == (reason is None)


@pytest.mark.parametrize("stop", ["--timeout", "Ctrl-C"])
def test_a_picture_stopped_while_it_trickles_lets_the_run_end_at_once(web, tmp_path, stop):
    """A picture still trickling in when --timeout or a stop cuts its call ends its transfer
    then, not after its own 20 s limit: the run ends within seconds, with the usual reason
    or status."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = f'=vt_Image("{web.url("/trickle/100000")}",1,,)'
    if stop == "--timeout":
        started = time.monotonic()
        proc, _ = run_host(wb, tmp_path, "--timeout", "2", timeout=120)
        assert time.monotonic() - started < 15 and proc.returncode == 0, proc.stderr
        assert problems(proc)["A1"] == ("vt_Image 运行 2 秒后被 --timeout 停止，没有算完：请加大 --timeout 的秒数，"
                                        "或减少它要处理的数据")
        return
    wb.save(tmp_path / "in.xlsx")
    asked = web.paths.count("/trickle/100000")  # (the server serves the other tests too)
    proc = subprocess.Popen(host_command(str(tmp_path / "in.xlsx"), "--out", str(tmp_path / "out.xlsx")),
                            env=host_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    deadline = time.monotonic() + 60
    while web.paths.count("/trickle/100000") == asked and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    stopped = time.monotonic()
    _, err = proc.communicate(timeout=60)
    assert time.monotonic() - stopped < 10 and proc.returncode == 130, err
    assert not (tmp_path / "out.xlsx").exists()


def test_a_picture_that_never_ends_leaves_the_download_beside_it_alone(web, tmp_path):
    """A picture whose server sends a byte a second holds its cell until --timeout (data
    keeps coming); the download beside it sends its request meanwhile, once, and ends."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = f'=vt_Image("{web.url("/trickle/100000")}",1,,)'
    ws["A2"] = f'=vt_Download("{web.url("/sized/5000?beside")}","beside.bin")'
    started = time.monotonic()
    ran = {}
    runner = threading.Thread(target=lambda: ran.update(
        done=run_host(wb, tmp_path, "--timeout", "4", env=dict(os.environ, PATH="/usr/bin:/bin"), timeout=180)))
    runner.start()
    deadline = started + 60
    while "/sized/5000?beside" not in web.paths and runner.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    arrived = {path: at for at, path in web.arrivals}
    runner.join(180)
    # the download asked while the picture still trickled
    assert arrived.get("/sized/5000?beside", deadline) - arrived["/trickle/100000"] < 4, web.arrivals
    proc, out = ran["done"]
    assert problems(proc).get("A1") == ("vt_Image 运行 4 秒后被 --timeout 停止，没有算完：请加大 --timeout 的秒数，"
                                        "或减少它要处理的数据"), proc.stderr[-2000:]
    assert openpyxl.load_workbook(out).active["A2"].value == "下载完毕"
    assert web.paths.count("/sized/5000?beside") == 1 and time.monotonic() - started < 90


# The pause a transfer may take in the run below (VANTOR_DOWNLOAD_TIMEOUT): longer than the
# 2 s a picture's first answer was once given, shorter than the steady picture's transfer.
PAUSE = 3.5
CUT = "服务器 {host} 发来的压缩数据（{coding}）没有到结尾就断了，{what}没有收全（收到 {got} 字节）：请稍后再试，或检查网络"
DAMAGED = "服务器 {host} 发来的{how}，数据已损坏，{what}不能用：请稍后再试；总是这样时请告诉网站的管理员"
STOPPED = "服务器 {host} 发来一部分后停住了，在限定时间内没有再发来数据（只收到 {got} 字节{of}）：请稍后再试，或检查网络"


def half_coded(codings, body=CODED):
    """The bytes of the encoded body's first half, as /coded/…/<cut> sends them."""
    return len(coded(body, codings)[0]) // 2


def inflated(codings, body=CODED):
    """The bytes the first half of a deflate body decodes to."""
    data = coded(body, codings)[0]
    return len(__import__("zlib").decompressobj().decompress(data[:len(data) // 2]))


# cell -> (path, the body the file holds, or the reason after "vt_Download：", as
# {"coding", "got", "how", "of"} fill it in)
CODED_DOWNLOADS = {
    "E1": ("/coded/gzip/whole", CODED),
    "E2": ("/coded/gzip/chunkcut", (CUT, dict(coding="gzip", got=half_coded(["gzip"])))),
    "E3": ("/coded/gzip/closecut", (CUT, dict(coding="gzip", got=half_coded(["gzip"])))),
    "E4": ("/coded/gzip/lengthcut", (CUT, dict(coding="gzip", got=half_coded(["gzip"])))),
    "E5": ("/coded/gzip+gzip/chunkcut", (CUT, dict(coding="gzip", got=half_coded(["gzip", "gzip"])))),
    "E6": ("/coded/deflate/opencut", (STOPPED, dict(got=inflated(["deflate"]), of=""))),
    "E7": ("/coded/deflate/whole", CODED),
    "E8": ("/coded/rawdeflate/whole", CODED),
    "E9": ("/coded/gzip/badcrc", (DAMAGED, dict(how="压缩数据（gzip）校验和对不上"))),
    "E10": ("/coded/gzip/plain", (DAMAGED, dict(how="数据不是有效的 gzip 压缩数据"))),
    "E11": ("/coded/gzip+gzip/whole", CODED),
    "E12": ("/coded/identity/whole", CODED),
    "E14": ("/coded/gzip/404", (NOT_FOUND.replace("{what}", "{addr}"), {})),
    "E13": ("/coded/br/whole", ("服务器 {host} 发来的文件是用 br 压缩的（Content-Encoding: br），这里只能解开 gzip 和 deflate："
                                "请在浏览器中打开这个网址下载，或向文件的提供者要一个不压缩的地址", {})),
}
# cell -> (path, None for a picture placed, or the reason after "vt_Image：")
EDGE_PICTURES = {
    "G1": (f"/steadyfile/big.png?{PAUSE + 1.5}", None),
    "G2": (f"/pausefile/big.png?{PAUSE + 5}", (STOPPED, dict(got="{half}", of="，服务器说要发 {size} 字节"))),
    "G3": (f"/late/{PAUSE - 1}/small.png", None),
    "G4": ("/hang", ("服务器 {host} 没有在限定时间内回答：请稍后再试，或检查网络", {})),
    "G5": ("/coded/gzip/whole/small.png", None),
    "G6": ("/coded/gzip+gzip/whole/small.png", None),
    "G7": ("/coded/gzip/closecut/small.png", (CUT, dict(coding="gzip", got="{small_half}"))),
    "G8": ("/coded/gzip/badcrc/small.png", (DAMAGED, dict(how="压缩数据（gzip）校验和对不上"))),
    "G10": ("/coded/gzip+gzip/404", (NOT_FOUND.replace("{what}", "{addr}"), {})),
    "G9": (f"/big/{(64 << 20) + 1}", ("服务器 {host} 发来的内容超过了 64 MB，不像是放进单元格的一张图片：请填写图片本身的网址，"
                                     "或换一张小一些的图片", {})),
}


@pytest.fixture(scope="module")
def edges(web, tmp_path_factory):
    """The run of one book of the transfers on each side of what ends one: a pause of
    PAUSE seconds, the coding's stream ending and checking, the picture's 64 MB; --timeout
    is far."""
    return run_book(web, tmp_path_factory.mktemp("edges"), CODED_DOWNLOADS, EDGE_PICTURES, PAUSE, "--timeout", "120")


@pytest.mark.parametrize("cell, name, what, table", [
    *[(c, "vt_Download", "文件", CODED_DOWNLOADS) for c in CODED_DOWNLOADS],
    *[(c, "vt_Image", "图片", EDGE_PICTURES) for c in EDGE_PICTURES],
], ids=lambda v: v if isinstance(v, str) and v[:1] in "EG" and v[1:].isdigit() else "")
def test_a_transfer_is_whole_only_when_its_stream_ends_and_is_bounded_by_its_pauses(web, edges, cell, name, what,
                                                                                    table):
    path, want = table[cell]
    reason = None
    if isinstance(want, tuple):
        served = web.httpd.folder
        size = os.path.getsize(os.path.join(served, "big.png"))
        small = open(os.path.join(served, "small.png"), "rb").read()
        sizes = dict(half=size // 2, size=size, small_half=half_coded(["gzip"], small))
        said_as, fill = want
        fill = {k: v.format(**sizes) if isinstance(v, str) else v for k, v in fill.items()}
        addr = "下载的网址" if name == "vt_Download" else "图片的网址"
        reason = f"{name}：" + said_as.format(host=f"127.0.0.1:{web.port}", what=what, addr=addr, **fill)
    ends_as(edges, cell, want, reason)


# bodies whose decoded form passes the decoder's step many times over (zeros: a few kB
# that decode to megabytes, also after a second gzip), a text, and gzip of two members
@pytest.mark.parametrize("codings, body", [
    (["gzip"], bytes(3 << 20)),
    (["gzip", "gzip"], bytes(3 << 20)),
    (["deflate"], CODED),
    (["rawdeflate"], bytes(3 << 20)),
    (["gzip", "deflate"], CODED),
])
def test_a_compressed_body_decodes_whole_in_any_pieces_and_any_cut_of_it_is_told(codings, body):
    import random
    data, said = coded(body, codings)
    r = random.Random(len(data))
    cuts = sorted(r.randrange(1, len(data)) for _ in range(6))
    pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    assert t._decoded_body(said, pieces) == t._decoded_body(said, [data]) == body
    for end in (1, len(data) // 3, len(data) - 1):
        with pytest.raises(ConnectionError, match=f"没有到结尾就断了，文件没有收全（收到 {end} 字节）"):
            t._decoded_body(said, [data[:end]])


def test_gzip_of_two_members_is_read_whole():
    import gzip
    assert t._decoded_body("gzip", [gzip.compress(b"ab") + gzip.compress(b"cd")]) == b"abcd"
