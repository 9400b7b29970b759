"""File downloads and pictures by address through the installed runner, as a user starts it
(the environment's Python named by its path, PATH=/usr/bin:/bin), against loopback web
servers that fail as real ones do: refusals with an error page, a JSON or XML message or
a plain text in another charset (and a Retry-After), a redirect loop, a body cut off, one
that stalls, one longer than announced, a certificate the machine does not trust, a name
that does not resolve, a port where nothing listens. Each cell's reason is the add-in's
own Chinese sentence that names the server and the cause, quotes what the server said and
says what to do; a login or a token written into an address is never shown, on the
console or in the copy's notes, also where a server's page repeats it."""
import base64
import os
import sys

import openpyxl
import pytest

from hostrun import ROOT, problems, run_host
from leaks import leaks, shown_by

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from file_server import FileServer  # noqa: E402
from ports import closed_port  # noqa: E402

SECRETS = ("pa55word", "TOKSECRET1", "SIGSECRET123", "CREDSECRET1", "TOKSECRET2", "SECRET/Q6", "SECRET%2FQ6",
           base64.b64encode(b"alice:pa55word").decode(), "Ab12Cd34", "TOKSECRET3", "SESSSECRET1")

ASK_AGAIN = "请检查{what}是否正确、能否在浏览器中打开"
SIGNED = "请确认有权下载这个文件；带签名或口令的下载地址过期后也会被拒绝，请向文件的提供者要一个新的地址"

# cell -> (formula's address, with {web} the server, {tls} the HTTPS one, {closed} a port
# where nothing listens; the reason after "vt_Download：" or "vt_Image：")
DOWNLOADS = {
    "A1": ("{web}/said/401/html", "服务器 {host} 没有给出文件（HTTP 状态码 401，要求登录；服务器的原话：Forbidden You don't "
           "have permission to access this resource.）：这个文件要登录才能下载：请在浏览器中登录后下载，或向文件的提供者要"
           "一个不用登录的下载地址"),
    "A2": ("{web}/said/403/xml?X-Amz-Credential=CREDSECRET1&X-Amz-Signature=SIGSECRET123",
           "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：AccessDenied: Request has expired）：" + SIGNED),
    "A3": ("{web}/said/404/html", "服务器 {host} 没有给出文件（HTTP 状态码 404，没有这个地址；服务器的原话：Forbidden You "
           "don't have permission to access this resource.）：" + ASK_AGAIN),
    "A4": ("{web}/said/410/text", "服务器 {host} 没有给出文件（HTTP 状态码 410，这个地址已经不在了；服务器的原话：服务暂时不可用，"
           "请稍后再试）：文件已经被移走：请向文件的提供者要新的地址"),
    "A5": ("{web}/said/429/json?retry=120", "服务器 {host} 没有给出文件（HTTP 状态码 429，请求太多，服务器请过 120 秒再来；"
           "服务器的原话：Rate limit exceeded: 10 requests per minute）：请过 120 秒再计算"),
    "A6": ("{web}/said/500/empty", "服务器 {host} 没有给出文件（HTTP 状态码 500，服务器出错）：这是服务器那边的问题：请稍后再试"),
    "A7": ("{web}/said/503/text?retry=30", "服务器 {host} 没有给出文件（HTTP 状态码 503，服务器出错，服务器请过 30 秒再来；"
           "服务器的原话：服务暂时不可用，请稍后再试）：请过 30 秒再计算"),
    "A8": ("{web}/loop", "服务器 {host} 把{what}一再转到别的地址（转了 10 次还没有转到文件，多半是转向绕成了圈）：请在浏览器中"
           "打开这个网址，看它最后转到哪里，再填那个网址；或稍后再试"),
    "A9": ("{web}/dropped/100000", "服务器 {host} 在传送途中断开了连接，文件没有收全（只收到 50000 字节，服务器说要发 100000 "
           "字节）：请稍后再试，或检查网络"),
    "A10": ("{web}/stall/100000", "服务器 {host} 发来一部分后停住了，在限定时间内没有再发来数据（只收到 50000 字节，服务器说要发 "
            "100000 字节）：请稍后再试，或检查网络"),
    "A11": ("{tls}/sized/10", "服务器 {tls_host} 的证书不受信任（签发它的机构不在这台电脑信任的名单里）：请确认{what}无误、能在"
            "浏览器中打开；公司或学校的网络请向网络管理员要它的根证书装进这台电脑"),
    "A12": ("http://no-such-host.invalid/f.pdf", "连接不上服务器 no-such-host.invalid（找不到这个主机（域名解析失败））：请检查"
            "{what}和网络"),
    "A13": ("http://127.0.0.1:{closed}/f.pdf", "连接不上服务器 127.0.0.1:{closed}（连接被拒绝，那里没有服务在监听）：请检查{what}"
            "和网络"),
    "A14": ("{web}/long/1000", "服务器 {host} 发来的回答不合 HTTP 的规矩，读不懂（那里也许不是网页服务器，或它发来的数据比它说的"
            "大小多）：请检查{what}，或稍后再试"),
    "A15": ("https://127.0.0.1:{port}/sized/10", "与服务器 {host} 建立安全连接（SSL）失败：请检查{what}开头的 http:// 或 https:// "
            "是否写对，或检查网络"),
    "A16": ("http://alice:pa55word@127.0.0.1:{port}/echo/403?access_token=TOKSECRET1",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：Error Request: GET /echo/403?access_token=*** "
            "Authorization: Basic ***）：" + SIGNED),
    "A17": ("example.com/f.pdf?token=TOKSECRET2", "{what} 'example.com/f.pdf?token=***' 不是完整的网址：请填写以 http:// 或 "
            "https:// 开头的网址"),
    "A18": ("{web}/sized/1000", None),
    # a token percent-encoded in the address, repeated half decoded by the server's page
    "A19": ("{web}/echohalf/403?token=TOP%2BSECRET%2FQ6",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：Error Request: GET /echohalf/403?token=*** "
            "Authorization:）：" + SIGNED),
    # a short token repeated in capitals by the server's page
    "A20": ("{web}/echoupper/403?token=tok3n9",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：ERROR REQUEST: GET /ECHOUPPER/403?TOKEN=*** "
            "AUTHORIZATION:）：" + SIGNED),
    # a short token after the escapes of the address it came in, on the page that sends the
    # user to sign in first
    "A21": ("{web}/signin/403?kind=x&token=Ab12Cd34",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：Sign in Please sign in to download this "
            "file: /signin?next=%2Fsignin%2F403%3Fkind%3Dx%26token%3D***）：" + SIGNED),
    # the login and the token in the request the server repeats in base64, wrapped as MIME does
    "A22": ("http://alice:pa55word@127.0.0.1:{port}/echowrapped/76/403?token=TOKSECRET3",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：The request, as received (base64): *** -- "
            "end of the request）：" + SIGNED),
    "A23": ("http://alice:pa55word@127.0.0.1:{port}/echowrapped/20/403?token=TOKSECRET3",
            "服务器 {host} 没有给出文件（HTTP 状态码 403，拒绝访问；服务器的原话：The request, as received (base64): *** -- "
            "end of the request）：" + SIGNED),
    # a session in the path's parameters
    "A24": ("example.com/f.pdf;jsessionid=SESSSECRET1", "{what} 'example.com/f.pdf;jsessionid=***' 不是完整的网址：请填写以 "
            "http:// 或 https:// 开头的网址"),
}
PICTURES = {
    "B1": ("{web}/said/404/json", "服务器 {host} 没有给出文件（HTTP 状态码 404，没有这个地址；服务器的原话：Rate limit exceeded: "
           "10 requests per minute）：" + ASK_AGAIN),
    "B2": ("{web}/loop", "服务器 {host} 把{what}一再转到别的地址（转了 30 次还没有转到文件，多半是转向绕成了圈）：请在浏览器中"
           "打开这个网址，看它最后转到哪里，再填那个网址；或稍后再试"),
    "B3": ("{tls}/sized/10", DOWNLOADS["A11"][1]),
    "B4": ("{web}/sized/10", "{what}给出的不是图片（服务器 {host} 发来的是 不知道类型的内容）：请填写图片本身的网址，可在浏览器中"
           "右键点图片，选“复制图片地址”"),
    # a picture's body that stops or breaks off is said as a download's is, with its count
    "B5": ("{web}/stall/100000", DOWNLOADS["A10"][1]),
    "B6": ("{web}/dropped/100000", DOWNLOADS["A9"][1]),
    "B7": ("http://127.0.0.1:{closed}/p.png?key=TOKSECRET2", DOWNLOADS["A13"][1]),
}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """{"vt_Download": (completed run, its copy's sheet), "vt_Image": (…)}, and where the
    servers are. The pictures run in a workbook of their own: each is fetched on the
    thread that evaluates its formula, which holds the downloads' waits meanwhile."""
    folder = tmp_path_factory.mktemp("web-run")
    web, tls = FileServer(str(folder)).start(), FileServer(str(folder), tls=True).start()
    where = dict(web=web.url("").rstrip("/"), tls=tls.url("").rstrip("/"), port=web.port, closed=closed_port())
    runs = {}
    try:
        for name, table, formula in (("vt_Download", DOWNLOADS, '=vt_Download("{address}","{cell}.bin")'),
                                     ("vt_Image", PICTURES, '=vt_Image("{address}",1,,)')):
            wb = openpyxl.Workbook()
            ws = wb.active
            ws.title = "T"
            for cell, (address, _) in table.items():
                ws[cell] = formula.format(address=address.format(**where), cell=cell)
            env = dict(os.environ, PATH="/usr/bin:/bin", VANTOR_DOWNLOAD_TIMEOUT="2")
            (folder / name).mkdir()
            proc, out = run_host(wb, folder / name, "--timeout", "120", env=env)
            runs[name] = proc, openpyxl.load_workbook(out)["T"]
        where.update(host=f"127.0.0.1:{web.port}", tls_host=f"127.0.0.1:{tls.port}", folder=folder)
        return runs, where
    finally:
        web.stop()
        tls.stop()


@pytest.mark.parametrize("cell, name, what, table", [
    *[(c, "vt_Download", "下载的网址", DOWNLOADS) for c in DOWNLOADS],
    *[(c, "vt_Image", "图片的网址", PICTURES) for c in PICTURES],
], ids=lambda v: v if isinstance(v, str) and v[:1] in "AB" and v[1:].isdigit() else "")
def test_each_cell_says_the_servers_cause_in_chinese(run, cell, name, what, table):
    runs, where = run
    proc, got = runs[name]
    reason = table[cell][1]
    said = problems(proc).get(cell)
    if reason is None:
        assert said is None and got[cell].value == "下载完毕", (said, proc.stderr[-2000:])
        return
    want = f"{name}：" + reason.format(what=what, **where)
    assert said == want, (cell, said, proc.stderr[-3000:])
    assert f"错误：{want}" in got[cell].comment.text


def test_no_login_or_token_is_shown(run):
    """Nothing of a login or a token written into an address reaches the console, the
    copy's notes or its values, in any form a server's page repeats it."""
    shown = ""
    for proc, got in run[0].values():
        notes = "".join(c.comment.text for row in got.iter_rows() for c in row if c.comment is not None)
        values = "".join(str(c.value) for row in got.iter_rows() for c in row if c.value is not None)
        shown += proc.stdout + proc.stderr + notes + values
    assert "access_token=***" in shown and "Basic ***" in shown and "TOK3N9" not in shown.upper()
    assert not [s for s in SECRETS if s in shown]
    # nor in any form, anywhere the run wrote (but the formulas' own texts, which are the user's)
    for name, (proc, got) in run[0].items():
        assert not leaks(SECRETS + ("tok3n9",), shown_by(proc, run[1]["folder"] / name)), name
