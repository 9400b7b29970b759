"""Video, mail and speech cells through the installed runner as a user starts it (the
environment's Python named by its path, PATH=/usr/bin:/bin), against loopback peers
that behave as real services do: a file server, mail servers that refuse, hang up,
speak no TLS, close after greeting or never answer, and a computer without a voice."""
import json
import os
import re
import subprocess
import sys
import time

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env, problems, run_host
from ports import closed_port

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from smtp_server import SMTPServer, UnhelpfulSMTP  # noqa: E402

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

SENDER, CODE = "me@test.example", "code"
MAIL = '=vt_Mail("主题", "正文", "to@test.example", )'
MAIL_PAGE = "设置窗口（墨澄应用配置）的“邮件配置”页"
SSL_SERVER = f"请稍后再试，或确认{MAIL_PAGE}中的“SMTP服务器”是邮件服务商给的、以 SSL 加密（端口 465）的发信服务器"
NO_VOICE = ("出错: 没有安装语音（找不到朗读程序 espeak-ng，它在这里代替系统的语音）：请安装 espeak-ng"
            "（Debian/Ubuntu：apt-get install espeak-ng），或把它放进程序搜索路径（PATH）中的文件夹")


def _ffprobe(path):
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", str(path)],
                          capture_output=True, text=True).stdout.split()


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """A file server with a short video (picture and sound)."""
    folder = tmp_path_factory.mktemp("served")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                    "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", "clip.mp4"], check=True, cwd=folder)
    server = FileServer(str(folder)).start()
    yield server, (folder / "clip.mp4").read_bytes()
    server.stop()


@pytest.mark.parametrize("kinds, options", [
    (("video", "audio"), ()),
    (("audio", "video"), ("--jobs", "1")),
    (("video", "video"), ()),
    (("video", "audio", "video", "audio"), ()),
    (("video", "audio", "video", "audio"), ("--jobs", "1")),
], ids=["video+sound", "sound+video one at a time", "two videos", "two of each", "two of each one at a time"])
def test_downloads_of_one_address_each_keep_their_file(clip, tmp_path, kinds, options):
    """Cells downloading the video and the sound of one address in one run: each says
    已下载, is counted computed and has its file at the end; a file of the same name the
    user had beside the copy is untouched."""
    server, video = clip
    url = server.url("/files/clip.mp4")
    wb = openpyxl.Workbook()
    for row, kind in enumerate(kinds, 1):
        wb.active.cell(row, 1, f'=vt_Video("{url}", "{kind}", "")')
    pages = tmp_path / "out.pages"
    pages.mkdir()
    (pages / "clip [clip].mp4").write_bytes(b"the user's own file")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONEXECUTABLE"}
    env.update(PATH="/usr/bin:/bin")
    proc, out = run_host(wb, tmp_path, "--quiet", "--strict", *options, env=env)
    shown = proc.stdout + proc.stderr
    values = [c.value for c in openpyxl.load_workbook(out).active["A"]]
    assert values == ["已下载"] * len(kinds) and proc.returncode == 0 and problems(proc) == {}, shown
    files = sorted(os.listdir(pages))
    assert (pages / "clip [clip].mp4").read_bytes() == b"the user's own file", files
    got = [name for name in files if name != "clip [clip].mp4"]
    videos = [n for n in got if (pages / n).read_bytes() == video]
    sounds = [n for n in got if n.endswith(".mp3") and _ffprobe(pages / n) == ["mp3"]]
    assert len(videos) == kinds.count("video") and len(sounds) == kinds.count("audio"), files
    assert len(got) == len(kinds), files  # nothing else: no working folder, no part file


# the downloader's own settings name the files: folders by the video's title
TEMPLATE = '-o "dl/%(title)s/%(id)s.%(ext)s"\n'
CLIP = os.path.join("dl", "clip", "clip")
# case -> (cells downloading the clip, what the pages folder held before: {path: text or
# None for a folder}, the downloads' places, the lines said of a name taken ({P}: the pages folder))
TEMPLATED = {
    "folders kept": (1, {}, [CLIP + ".mp4"], []),
    "two cells, one name": (2, {}, [CLIP + ".mp4", CLIP + " (2).mp4"],
                            ["  Sheet!A2 日志：{P}/dl/clip/clip.mp4 已经有了，下载的文件另存为 {P}/dl/clip/clip (2).mp4"]),
    "the user's file in the way": (2, {CLIP + ".mp4": "the user's own"}, [CLIP + " (2).mp4", CLIP + " (3).mp4"], [
        "vantorhost：{P}/dl/clip/clip.mp4 已经有了，函数写出的文件另存为 {P}/dl/clip/clip (2).mp4",
        "vantorhost：{P}/dl/clip/clip (2).mp4 已经有了，函数写出的文件另存为 {P}/dl/clip/clip (3).mp4",
        "  Sheet!A2 日志：{P}/dl/clip/clip (2).mp4 已经有了，下载的文件另存为 {P}/dl/clip/clip (3).mp4"]),
    "a file where its folder goes": (1, {"dl": "the user's own"}, ["clip.mp4"], [
        "vantorhost：无法建立文件夹 {P}/dl/clip（路径中有一段是文件而不是文件夹），函数写出的文件 dl/clip/clip.mp4 "
        "改存为 {P}/clip.mp4"]),
}


@pytest.mark.parametrize("case", TEMPLATED)
def test_downloads_keep_the_folders_their_names_make(clip, tmp_path, case):
    """A downloader whose settings name the files with folders: the downloads are kept in
    those folders of the pages folder, each under its own name or the next free one, and
    every line that says a name was taken names the places they have after the run (never
    the run's working folder, which is gone); what the user had there is untouched."""
    cells, before, places, said = TEMPLATED[case]
    server, video = clip
    url = server.url("/files/clip.mp4")
    wb = openpyxl.Workbook()
    for row in range(1, cells + 1):
        wb.active.cell(row, 1, f'=vt_Video("{url}", "video", "")')
    pages = tmp_path / "out.pages"
    for name, text in before.items():
        (pages / name).parent.mkdir(parents=True, exist_ok=True)
        (pages / name).write_text(text)
    settings = tmp_path / "settings" / "yt-dlp"
    settings.mkdir(parents=True)
    (settings / "config").write_text(TEMPLATE)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONEXECUTABLE"}
    env.update(PATH="/usr/bin:/bin", XDG_CONFIG_HOME=str(tmp_path / "settings"))
    proc, out = run_host(wb, tmp_path, "--strict", "--jobs", "1", env=env)
    shown = proc.stdout + proc.stderr
    values = [c.value for c in openpyxl.load_workbook(out).active["A"]]
    assert values == ["已下载"] * cells and proc.returncode == 0 and problems(proc) == {}, shown
    found = sorted(os.path.relpath(os.path.join(folder, n), pages) for folder, _, names in os.walk(pages)
                   for n in names)
    assert found == sorted(places + list(before)), found
    assert all((pages / p).read_bytes() == video for p in places), found
    assert all((pages / name).read_text() == text for name, text in before.items())
    taken = [ln for ln in shown.splitlines() if "已经有了" in ln or "改存为" in ln]
    assert taken == [ln.format(P=pages) for ln in said], shown
    assert "vantorhost-run-" not in shown, shown
    kept = re.findall(r"^本次运行写出的文件：(.+)$", proc.stdout, re.M)
    assert sorted(kept) == sorted(str(pages / p) for p in places), proc.stdout


@pytest.fixture
def mail_settings(tmp_path):
    appdata = tmp_path / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps(
        {"mail": {"MAIL_SENDER": SENDER, "MAIL_PASSWORD": CODE, "MAIL_SMTP_SERVER": "127.0.0.1"}}), encoding="utf-8")
    return appdata


def _env(appdata, port, ca_file, path="/usr/bin:/bin", timeout="2"):
    return dict(os.environ, APPDATA=str(appdata), VANTOR_SMTP_PORT=str(port), VANTOR_SMTP_CAFILE=ca_file,
                VANTOR_SPEECH_REALTIME="0", PATH=path, VANTOR_SMTP_TIMEOUT=timeout)


# case -> (formula, peer, the cell's value, its reason under the cell)
REASONS = {
    "mail, closed port": (MAIL, "closed port", "邮件发送出错",
                          "vt_Mail：邮件无法发送: 连接不上邮件服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）："
                          f"请检查{MAIL_PAGE}中的“SMTP服务器”和网络"),
    "mail, hangs up": (MAIL, "hang up", "邮件发送出错",
                       "vt_Mail：邮件无法发送: 邮件服务器 127.0.0.1:{port} 在建立连接时断开了连接（连接被对方断开）："
                       + SSL_SERVER),
    "mail, no TLS": (MAIL, "plain", "邮件发送出错",
                     "vt_Mail：邮件无法发送: 与邮件服务器 127.0.0.1:{port} 建立安全连接（SSL）失败："
                     f"请确认{MAIL_PAGE}中的“SMTP服务器”是邮件服务商给的、以 SSL 加密（端口 465）的发信服务器"),
    "mail, closes after greeting": (MAIL, "greet and close", "邮件发送出错",
                                    "vt_Mail：邮件无法发送: 邮件服务器 127.0.0.1:{port} 在登录时断开了连接（连接被对方断开）："
                                    + SSL_SERVER),
    "mail, login refused": (MAIL, "wrong code", "邮件发送出错",
                            "vt_Mail：邮件无法发送: 邮件服务器 127.0.0.1:{port} 拒绝了登录（服务器的原话：535 5.7.8 "
                            f"Authentication credentials invalid）：请检查{MAIL_PAGE}中的“发件人邮箱”和“SMTP密钥”"
                            "（多为邮箱的授权码）"),
    # a server that repeats the password it got: quoted with the password masked
    "mail, login refused in words that repeat the password": (
        MAIL, "repeats the password", "邮件发送出错",
        "vt_Mail：邮件无法发送: 邮件服务器 127.0.0.1:{port} 拒绝了登录（服务器的原话：535 5.7.8 Authentication failed for "
        f"{SENDER} with password ***）：请检查{MAIL_PAGE}中的“发件人邮箱”和“SMTP密钥”（多为邮箱的授权码）"),
    "mail, never answers": (MAIL, "no greeting", "邮件发送出错",
                            "vt_Mail：邮件无法发送: 邮件服务器 127.0.0.1:{port} 在建立连接时没有在 2 秒内回答："
                            "请检查网络，或稍后再试"),
    "speech, no voice": ('=vt_tts("你好")', "no voice", NO_VOICE, "vt_tts 报告失败：" + NO_VOICE),
}


@pytest.mark.parametrize("case", REASONS)
def test_a_failed_cell_says_its_cause_in_chinese(mail_settings, tmp_path, case):
    formula, peer, value, reason = REASONS[case]
    if peer in ("wrong code", "repeats the password"):
        refusal = "535 5.7.8 Authentication failed for {user} with password {password}" if peer != "wrong code" else None
        server = SMTPServer(user=SENDER, password="another code", folder=str(tmp_path), refusal=refusal).start()
    else:
        server = UnhelpfulSMTP("silent" if peer in ("closed port", "no voice") else peer, folder=str(tmp_path)).start()
    port = closed_port() if peer == "closed port" else server.port
    # without a voice: the runner's Python named by its path, and nothing else to find
    path = str(tmp_path) if peer == "no voice" else "/usr/bin:/bin"
    wb = openpyxl.Workbook()
    wb.active["A1"] = formula
    try:
        proc, out = run_host(wb, tmp_path, "--quiet", env=_env(mail_settings, port, server.ca_file, path))
    finally:
        server.stop()
    shown = proc.stdout + proc.stderr
    assert openpyxl.load_workbook(out).active["A1"].value == value, shown
    assert problems(proc) == {"A1": reason.format(port=port)}, shown
    assert "Errno" not in shown and "Error" not in shown and "-2147" not in shown, shown


@pytest.mark.parametrize("mode", ["silent", "no greeting"])
def test_a_mail_stopped_by_the_time_out_ends_the_run_with_its_summary(mail_settings, tmp_path, mode):
    """A mail server that never answers, a run with --timeout 3: the mail is stopped, the
    summary line is the run's last, and the process ends then, not when the mail's own
    wait (made an hour here) would have run out; the server sees the connection closed."""
    server = UnhelpfulSMTP(mode, folder=str(tmp_path)).start()
    wb = openpyxl.Workbook()
    wb.active["A1"] = MAIL
    wb.save(tmp_path / "in.xlsx")
    proc = subprocess.Popen(host_command(str(tmp_path / "in.xlsx"), "--out", str(tmp_path / "out.xlsx"), "--timeout", "3"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
                            env=host_env(_env(mail_settings, server.port, server.ca_file, timeout="3600")))
    try:
        lines = []
        for line in proc.stdout:  # up to the summary line
            lines.append(line)
            if line.startswith("vantorhost：共 "):
                break
        assert lines and lines[-1].startswith("vantorhost：共 1 个公式：0 个已计算"), "".join(lines)
        # the process ends with its summary, not when the mail's own hour runs out (the
        # bound only keeps a fault from hanging the test)
        assert proc.wait(timeout=60) == 0
        rest, err = proc.communicate()
        assert rest == "", rest
        assert "运行 3 秒后被 --timeout 停止" in err, err
        deadline = time.monotonic() + 60  # the server sees the connection end
        while not server.ended and time.monotonic() < deadline:
            time.sleep(0.02)
        assert server.connections == 1 and server.ended == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        server.stop()
