"""The updater against a local release server on 127.0.0.1."""
import hashlib
import os
import stat
import sys
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from release_server import ReleaseServer, make_zip  # noqa: E402
from ports import closed_port  # noqa: E402

import vantorpy.selfupdate as su  # noqa: E402

NEW = "# entry script v1.2.0\n"
ARCHIVE = make_zip([("vantor-v1.2.0-abc/vantorui.py", NEW), ("vantor-v1.2.0-abc/README.md", "read me")])
DONE = "已下载最新版v1.2.0文件，请重启excel"


@pytest.fixture
def server():
    srv = ReleaseServer().start()
    srv.project("grp/vantorpy", 7)
    yield srv
    srv.stop()


@pytest.fixture
def home(tmp_path, monkeypatch, server):
    """The per-user folder xlOil under a fresh APPDATA, and the updater pointed at the server."""
    folder = tmp_path / "appdata" / "xlOil"
    folder.mkdir(parents=True)
    monkeypatch.setattr(su, "GITLAB_API_URL", server.base_url + "/api/v4")
    monkeypatch.setattr(su, "PROJECT_PATH", "grp/vantorpy")
    monkeypatch.setattr(su, "VERSION_PATH", str(folder / "VERSION.txt"))
    monkeypatch.setattr(su, "DOWNLOAD_PATH", str(folder / "latest_release.zip"))
    monkeypatch.setattr(su, "EXTRACT_PATH", str(folder / "latest_release"))
    return folder


def files_under(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs)


def archive_requests(server):
    return [p for p in server.requests if p.endswith(".zip")]


def test_newer_release_installed_once(server, home):
    server.release(7, "v1.2.0", ARCHIVE)
    assert su.check_and_download() == DONE
    assert (home / "vantorui.py").read_text() == NEW
    assert (home / "VERSION.txt").read_text() == "v1.2.0"
    assert not (home / "latest_release.zip").exists()
    (fresh,) = os.listdir(home / "latest_release")
    assert files_under(home / "latest_release" / fresh) == ["vantor-v1.2.0-abc/README.md", "vantor-v1.2.0-abc/vantorui.py"]
    # the next check finds the version just written
    assert su.check_and_download() == "当前版本已是最新版v1.2.0"
    assert len(archive_requests(server)) == 1


@pytest.mark.parametrize("installed,tag,expected", [
    ("v1.2.0\n", "v1.2.0", "当前版本已是最新版v1.2.0"),
    ("v1.3.0", "v1.2.0", "当前版本已是最新版v1.3.0"),
    ("v1.9.0", "v1.10.0", "已下载最新版v1.10.0文件，请重启excel"),
    ("   \n", "v1.2.0", "下载过程出错: 本机记录的版本号 '' 读不懂（应像 v1.2.0 这样）：请删除文件 {version_file}"
                      "（下次检查时会重新下载最新版）"),
    ("v1.0.0", "latest", "下载过程出错: 更新服务器上最新发布的版本号 'latest' 读不懂（应像 v1.2.0 这样）：请告诉发布者改正它"),
])
def test_version_comparison(server, home, installed, tag, expected):
    (home / "VERSION.txt").write_text(installed)
    server.release(7, tag, make_zip([(f"vantor-{tag}/vantorui.py", NEW)]))
    assert su.check_and_download() == expected.format(version_file=home / "VERSION.txt")
    assert bool(archive_requests(server)) == expected.startswith("已下载")


def test_version_file(home):
    assert su._get_local_version() == "v0.0.0"
    (home / "VERSION.txt").write_text(" v2.0.1 \n")
    assert su._get_local_version() == "v2.0.1"


@pytest.mark.parametrize("setup,text", [
    (lambda s: s.serve("/api/v4/projects/7/releases", []), "上的项目 grp/vantorpy 还没有发布任何版本：请等发布新版本后再检查更新"),
    (lambda s: s.serve("/api/v4/projects/7/releases", {"message": "boom"}, status=500),
     "回答 500（服务器出错；服务器的原话：boom）：请稍后再试"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", {"message": "404 Project Not Found"}, status=404),
     "回答 404（没有这个地址；服务器的原话：404 Project Not Found）：请检查环境变量 VANTOR_UPDATE_PROJECT 给出的项目路径"
     "（grp/vantorpy）"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", {"message": "401 Unauthorized"}, status=401),
     "回答 401（拒绝访问；服务器的原话：401 Unauthorized）：更新时不登录，项目 grp/vantorpy 的发布要能公开读取"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", b"<html><head><title>403</title></head><body><h1>403 Forbidden"
                       b"</h1><hr>nginx</body></html>", status=403, headers={"Content-Type": "text/html"}),
     "回答 403（拒绝访问；服务器的原话：403 Forbidden nginx）："),
    (lambda s: s.serve("/api/v4/projects/7/releases", {"message": "Too many requests. Retry later."}, status=429,
                       headers={"Retry-After": "90"}),
     "回答 429（请求太多，要过 90 秒再来；服务器的原话：Too many requests. Retry later.）：请过 90 秒再检查更新"),
    (lambda s: s.serve("/api/v4/projects/7/releases", b"upstream connect error", status=503,
                       headers={"Content-Type": "text/plain"}),
     "回答 503（服务器出错；服务器的原话：upstream connect error）：请稍后再试"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", {"id": "7/../../x"}), "项目编号应为整数"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", {"id": True}), "项目编号应为整数"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", {"name": "x"}), "的回答不是预期的格式（缺少 'id'）"),
    (lambda s: s.serve("/api/v4/projects/grp%2Fvantorpy", b"<html><body>Sign in</body></html>",
                       headers={"Content-Type": "text/html"}), "的回答不是 JSON，读不懂：请确认环境变量 VANTOR_UPDATE_API_URL"),
    (lambda s: s.serve("/api/v4/projects/7/releases", [{"tag_name": "v9.0.0", "assets": {"sources": []}}]),
     "的回答不是预期的格式（发布里没有源代码压缩包）"),
    (lambda s: s.routes.__setitem__("/api/v4/projects/7/releases", "hang"), "在 0.5 秒内没有回答：请检查网络，或稍后再试"),
    (lambda s: s.serve("/api/v4/projects/7/releases", b"[" + b" " * 5000 + b"]"), "大小上限"),
])
def test_server_failures(server, home, monkeypatch, setup, text):
    server.release(7, "v1.2.0", ARCHIVE)
    setup(server)
    monkeypatch.setattr(su, "REQUEST_TIMEOUT", 0.5)
    monkeypatch.setattr(su, "MAX_JSON_BYTES", 4096)
    out = su.check_and_download()
    assert out.startswith("下载过程出错: ") and text in out, out
    assert files_under(home) == []


# the server the updater cannot reach -> what the status text says after its prefix
UNREACHABLE = {
    "closed port": ("http://127.0.0.1:{port}/api/v4",
                    "无法连接到更新服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：请检查网络，"
                    "以及环境变量 VANTOR_UPDATE_API_URL 给出的更新服务器地址"),
    "unknown host": ("https://updates.invalid/api/v4",
                     "无法连接到更新服务器 updates.invalid（找不到这个主机（域名解析失败））：请检查网络，"
                     "以及环境变量 VANTOR_UPDATE_API_URL 给出的更新服务器地址"),
}


@pytest.mark.parametrize("case", UNREACHABLE)
def test_a_server_that_cannot_be_reached_is_named_in_chinese(home, monkeypatch, case):
    port = closed_port()
    url, said = (text.format(port=port) for text in UNREACHABLE[case])
    monkeypatch.setattr(su, "GITLAB_API_URL", url)
    assert su.check_and_download() == "下载过程出错: " + said
    assert files_under(home) == []


def test_a_login_in_the_server_address_is_never_shown(server, home, monkeypatch):
    """A token written into the release server's address as its login: the refusal quotes the
    server's page, which repeats the request's Authorization header, with the token and its
    Basic form masked; the server is named by its host alone."""
    import base64
    monkeypatch.setattr(su, "GITLAB_API_URL", f"http://oauth2:glpat-SECRET123@127.0.0.1:{server.port}/api/v4")
    server.routes["/api/v4/projects/grp%2Fvantorpy"] = ("echo", 403)
    out = su.check_and_download()
    assert out.startswith(f"下载过程出错: 更新服务器 127.0.0.1:{server.port} 回答 403（拒绝访问；服务器的原话：Access denied "
                          "GET /api/v4/projects/grp%2Fvantorpy Authorization: Basic ***）"), out
    assert "glpat-SECRET123" not in out and base64.b64encode(b"oauth2:glpat-SECRET123").decode() not in out


@pytest.mark.parametrize("part", ["headers", "body"])
def test_deadline_holds_against_a_dripping_server(server, home, monkeypatch, part):
    """A server that keeps sending a byte now and then cannot hold the updater past its
    deadline: each byte would restart a read's time-out, the deadline counts for the
    whole answer."""
    server.release(7, "v1.2.0", ARCHIVE)
    server.routes["/grp/vantorpy/-/archive/v1.2.0/vantorpy-v1.2.0.zip"] = ("drip", part, 30)
    monkeypatch.setattr(su, "DOWNLOAD_DEADLINE", 1)
    monkeypatch.setattr(su, "REQUEST_TIMEOUT", 5)
    out = su.check_and_download()
    assert out.startswith("下载过程出错: 下载超时"), out
    assert "ran out" not in server.drips          # it returned while the server was still sending
    assert files_under(home) == []


def _info(name, mode):
    info = zipfile.ZipInfo(name)
    info.external_attr = mode << 16
    return info


@pytest.mark.parametrize("entries,text", [
    ([("vantor-x/vantorui.py", NEW), ("../../evil.py", "x")], "路径不安全"),
    ([("vantor-x/vantorui.py", NEW), ("vantor-x/../../../evil.py", "x")], "路径不安全"),
    ([("/tmp/evil.py", "x"), ("vantor-x/vantorui.py", NEW)], "路径不安全"),
    ([("C:/evil.py", "x")], "路径不安全"),
    ([("..\\evil.py", "x")], "路径不安全"),
    ([(_info("vantor-x/vantorui.py", stat.S_IFLNK | 0o777), "/etc/passwd")], "链接"),
    ([(_info("vantor-x", stat.S_IFLNK | 0o777), "/tmp"), ("vantor-x/vantorui.py", NEW)], "链接"),
    ([("vantor-x/vantorui.py", NEW), ("vantor-x/big.bin", b"\0" * 300_000)], "解压后超过大小上限"),
])
def test_malicious_archive_refused(server, home, tmp_path, monkeypatch, entries, text):
    monkeypatch.setattr(su, "MAX_EXTRACTED_BYTES", 200_000)
    server.release(7, "v1.2.0", make_zip(entries))
    before = files_under(tmp_path)
    out = su.check_and_download()
    assert out.startswith("下载过程出错: ") and text in out, out
    # nothing unpacked or installed; only the downloaded archive is left for inspection
    assert set(files_under(tmp_path)) == set(before) | {os.path.join("appdata", "xlOil", "latest_release.zip")}
    assert not os.path.exists(home / "latest_release")


def test_oversized_download_refused(server, home, monkeypatch):
    monkeypatch.setattr(su, "MAX_ARCHIVE_BYTES", 1000)
    server.release(7, "v1.2.0", make_zip([("vantor-x/vantorui.py", "x" * 5000)]))
    out = su.check_and_download()
    assert out.startswith("下载过程出错: 回应超过大小上限 1000 字节") and files_under(home) == []


@pytest.mark.parametrize("url", ["http://example.com/grp/vantorpy.zip", "https://other.example/x.zip",
                                 "file:///etc/passwd", "{base2}/x.zip"])
def test_archive_must_be_on_the_server(server, home, url):
    other = ReleaseServer().start()
    try:
        other.serve("/x.zip", ARCHIVE)
        server.release(7, "v1.2.0", ARCHIVE)
        server._releases[7][0]["assets"]["sources"][0]["url"] = url.format(base2=other.base_url)
        server.serve("/api/v4/projects/7/releases", server._releases[7])
        out = su.check_and_download()
        assert out.startswith("下载过程出错: ") and ("不在更新服务器上" in out or "只允许 HTTPS" in out), out
        assert other.requests == [] and files_under(home) == []
    finally:
        other.stop()


def test_redirect_off_the_server_refused(server, home):
    server.release(7, "v1.2.0", ARCHIVE)
    server.serve("/grp/vantorpy/-/archive/v1.2.0/vantorpy-v1.2.0.zip", b"", status=302,
                 headers={"Location": "https://elsewhere.example/a.zip"})
    assert "不在更新服务器上" in su.check_and_download()
    server.serve("/grp/vantorpy/-/archive/v1.2.0/vantorpy-v1.2.0.zip", b"", status=302,
                 headers={"Location": "/mirror/a.zip"})
    server.serve("/mirror/a.zip", ARCHIVE)
    assert su.check_and_download() == DONE  # a redirect on the same server is followed


def test_leftover_folder_not_installed(server, home):
    stale = home / "latest_release" / "vantor-v0.9.0-old"
    stale.mkdir(parents=True)
    (stale / "vantorui.py").write_text("# stale\n")
    server.release(7, "v1.2.0", ARCHIVE)
    assert su.check_and_download() == DONE
    assert (home / "vantorui.py").read_text() == NEW


def test_nested_folder_and_missing_script(server, home):
    server.release(7, "v1.1.0", make_zip([("top/vantor-v1.1.0/vantorui.py", "# nested\n")]))
    assert su.check_and_download() == "已下载最新版v1.1.0文件，请重启excel"
    assert (home / "vantorui.py").read_text() == "# nested\n"
    server.release(7, "v1.2.0", make_zip([("other/vantorui.py", NEW), ("vantor-v1.2.0/readme.txt", "x")]))
    out = su.check_and_download()
    assert out.startswith("下载过程出错: ") and "vantorui.py" in out
    assert (home / "vantorui.py").read_text() == "# nested\n" and (home / "VERSION.txt").read_text() == "v1.1.0"


def test_not_a_zip_keeps_the_download(server, home):
    server.release(7, "v1.2.0", b"<html>not a zip</html>")
    out = su.check_and_download()
    assert out == "下载过程出错: File is not a zip file"
    assert files_under(home) == ["latest_release.zip"]


def test_entry_name_that_is_no_utf8_refuses_the_archive(server, home):
    """An entry flagged as UTF-8 whose name is not: refused as a whole, in Chinese."""
    data = make_zip([("vantor-v1.2.0/vantorui.py", NEW)]).replace(b"vantor-v1.2.0/vantorui.py",
                                                                  b"vantor-v1.2.0/vantorui\xff.p")
    for signature, at in ((b"PK\x03\x04", 7), (b"PK\x01\x02", 9)):   # the UTF-8 flag of both headers
        i = data.find(signature) + at
        data = data[:i] + bytes([data[i] | 0x08]) + data[i + 1:]
    server.release(7, "v1.2.0", data)
    assert su.check_and_download() == "下载过程出错: 压缩包的条目名不是有效的 UTF-8，整个压缩包不予解压"
    assert files_under(home) == ["latest_release.zip"]


@pytest.mark.parametrize("name,body,ok", [
    ("vantorpy-v1.2.0.zip.sha256", hashlib.sha256(ARCHIVE).hexdigest() + "  vantorpy-v1.2.0.zip\n", True),
    ("SHA256SUMS", "0" * 64 + "  other.zip\n" + hashlib.sha256(ARCHIVE).hexdigest().upper() + " *vantorpy-v1.2.0.zip\n",
     True),
    ("vantorpy-v1.2.0.zip.sha256", "0" * 64 + "\n", False),
    ("SHA256SUMS", hashlib.sha256(ARCHIVE).hexdigest() + "  other.zip\n", False),
], ids=["own-file", "list-of-sums", "wrong-sum", "sum-of-another-file"])  # (the archive's sum changes with its time)
def test_published_checksum(server, home, name, body, ok):
    server.release(7, "v1.2.0", ARCHIVE, links=[(name, body)])
    out = su.check_and_download()
    if ok:
        assert out == DONE
    else:
        assert out.startswith("下载过程出错: ") and files_under(home) == [], out


def test_https_certificate_is_checked(home, monkeypatch):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    ctx = __import__("ssl").create_default_context(__import__("ssl").Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(ctx)
    srv = ReleaseServer(ssl_context=ctx).start()
    try:
        srv.project("grp/vantorpy", 7)
        srv.release(7, "v1.2.0", ARCHIVE)
        monkeypatch.setattr(su, "GITLAB_API_URL", srv.base_url + "/api/v4")
        out = su.check_and_download()
        assert out.startswith(f"下载过程出错: 更新服务器 127.0.0.1:{srv.port} 的证书不受信任（签发它的机构不在这台电脑信任的名单里）"), out
        assert "REQUESTS_CA_BUNDLE" in out, out
        with ca.cert_pem.tempfile() as pem:
            monkeypatch.setenv("REQUESTS_CA_BUNDLE", pem)
            assert su.check_and_download() == DONE
    finally:
        srv.stop()


def test_module_constants_and_names():
    assert su.GITLAB_API_URL.endswith("/api/v4") and su.appdata_path == os.environ["APPDATA"]
    assert su.VERSION_PATH == os.path.join(os.environ["APPDATA"], "xlOil", "VERSION.txt")
    assert su.EXTRACT_PATH == os.path.join(os.environ["APPDATA"], "xlOil", "latest_release")
    for bad in ("1/../2", 1.0, None):
        with pytest.raises(ValueError, match="项目编号应为整数"):
            su._get_latest_gitlab_release(bad)


def test_host_runner_command(server, tmp_path):
    import openpyxl
    from hostrun import run_host
    server.release(7, "v1.2.0", ARCHIVE)
    appdata = tmp_path / "roaming"
    (appdata / "xlOil").mkdir(parents=True)
    env = dict(os.environ, APPDATA=str(appdata), VANTOR_UPDATE_API_URL=server.base_url + "/api/v4",
               VANTOR_UPDATE_PROJECT="grp/vantorpy")
    proc, _ = run_host(openpyxl.Workbook(), tmp_path, "--command", "check_and_download", env=env, timeout=120)
    assert proc.returncode == 0 and DONE in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert (appdata / "xlOil" / "vantorui.py").read_text() == NEW


def test_host_runner_command_says_an_unreachable_server_even_quietly(tmp_path):
    """A check that fails is a problem of the run: its status text, with the cause in
    Chinese, is printed under --quiet too."""
    import openpyxl
    from hostrun import run_host
    port = closed_port()
    env = dict(os.environ, APPDATA=str(tmp_path / "roaming"), VANTOR_UPDATE_API_URL=f"http://127.0.0.1:{port}/api/v4",
               VANTOR_UPDATE_PROJECT="grp/vantorpy")
    proc, _ = run_host(openpyxl.Workbook(), tmp_path, "--command", "check_and_download", "--quiet", env=env,
                       timeout=120)
    said = proc.stdout + proc.stderr
    assert proc.returncode == 0, said
    assert (f"vantorui：下载过程出错: 无法连接到更新服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）："
            "请检查网络，以及环境变量 VANTOR_UPDATE_API_URL 给出的更新服务器地址") in said, said
    assert "Max retries" not in said and "Connection" not in said


NO_UTF8 = "个字符 U+{:04X} 是孤立的代理字符，不能编码为 UTF-8：请删除或改正这个字符"


def test_address_without_utf8_is_answered_with_the_status_text(home, monkeypatch):
    # a host name that the environment decoded from bytes that are no UTF-8
    monkeypatch.setattr(su, "GITLAB_API_URL", "http://lo\udcffcalhost/api/v4")
    assert su.check_and_download() == "下载过程出错: 更新地址的主机名 的第 3 " + NO_UTF8.format(0xDCFF)
    monkeypatch.setattr(su, "GITLAB_API_URL", "ht\ud800tp://localhost/api/v4")
    assert su.check_and_download().startswith("下载过程出错: ")


def test_project_path_without_utf8_is_refused_by_name(server, home):
    with pytest.raises(ValueError) as info:
        su._get_project_id("grp/\ud800")
    assert type(info.value) is ValueError and str(info.value) == "参数 project_path 的第 5 " + NO_UTF8.format(0xD800)
    assert server.requests == []


def test_host_runner_command_with_an_address_of_other_bytes(tmp_path):
    """VANTOR_UPDATE_API_URL holding bytes that are no UTF-8: the ribbon command answers
    with its status text instead of failing."""
    import openpyxl
    from hostrun import run_host
    appdata = tmp_path / "roaming"
    (appdata / "xlOil").mkdir(parents=True)
    env = dict(os.environ, APPDATA=str(appdata), VANTOR_UPDATE_API_URL="https://up\udcffdate.invalid/api/v4",
               VANTOR_UPDATE_PROJECT="grp/vantorpy")
    proc, _ = run_host(openpyxl.Workbook(), tmp_path, "--command", "check_and_download", env=env, timeout=120)
    said = proc.stdout + proc.stderr
    assert proc.returncode == 0, said
    assert "下载过程出错: 更新地址的主机名 的第 3 " + NO_UTF8.format(0xDCFF) in said
    assert "Unable to cast" not in said


def test_paths_are_taken_by_their_file_system_bytes(server, home):
    """A folder whose name holds a byte that is no UTF-8 (as the environment gives it) is
    written and read as those bytes; a lone surrogate that stands for no byte is refused
    by name before anything is fetched."""
    server.release(7, "v1.2.0", ARCHIVE)
    _, url = su._get_latest_gitlab_release(7)
    odd = os.fsencode(str(home)) + b"/r\xffoaming"
    os.mkdir(odd)
    target = su._download_and_extract_zip(url, os.fsdecode(odd + b"/latest_release.zip"),
                                          os.fsdecode(odd + b"/latest_release"))
    assert os.fsencode(target) == odd + b"/vantorui.py" and open(os.fsencode(target)).read() == NEW
    assert sorted(os.listdir(odd)) == [b"latest_release", b"vantorui.py"]
    for download, extract, name in [(str(home / "x\ud800.zip"), str(home / "out"), "download_path"),
                                    (str(home / "x.zip"), str(home / "o\udfffut"), "extract_path")]:
        with pytest.raises(ValueError) as info:
            su._download_and_extract_zip(url, download, extract)
        assert type(info.value) is ValueError
        assert str(info.value).startswith(f"参数 {name} 的第 {len(str(home)) + 3} 个字符 U+")
        assert "不能用在文件路径里" in str(info.value)
    assert len(archive_requests(server)) == 1
