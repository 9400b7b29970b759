"""A book evaluated as a new user does on a machine without a desktop, through the
installed runner (the environment's Python named by its path, PATH=/usr/bin:/bin): the
settings file written by hand as the README shows it, against loopback services, with
APPDATA set and where it is not (~/.config); the chart commands on a book read from a
file; a macro-enabled book; how the runner may be started."""
import json
import os
import re
import subprocess
import sys
import zipfile
from urllib.parse import urlsplit, urlunsplit

import openpyxl
import pytest
from openpyxl.chart import BarChart, Reference

from hostrun import ROOT, host_command, host_env, problems, run_host
from ports import closed_port

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import LLMServer  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

SECTION = "## Settings and services without a desktop"


def _readme_settings():
    """The example settings file of the README's section, as its text."""
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    lines = readme[readme.index(SECTION):].splitlines()
    start = lines.index("    {")
    end = lines.index("    }", start)
    return "\n".join(line[4:] for line in lines[start:end + 1]) + "\n"


@pytest.mark.parametrize("where", ["APPDATA", "home"])
def test_the_readme_settings_file_works_as_written(tmp_path, where):
    """The README's file, with only the two services' hosts changed to loopback peers:
    the language-model cell gets the answer (the key and model as written), the mail is
    sent (the login as written), and the map places the user's place by its
    coordinates; --strict finds nothing wrong."""
    text = _readme_settings()
    settings = json.loads(text)
    llm, mail = settings["llm"], settings["mail"]
    place = settings["geo"][0]
    model = LLMServer(key=llm["LLM_KEY"]).start()
    smtp = SMTPServer(user=mail["MAIL_SENDER"], password=mail["MAIL_PASSWORD"], folder=str(tmp_path)).start()
    try:
        url = urlsplit(llm["LLM_URL"])
        for old, new in ((llm["LLM_URL"], urlunsplit(("http", f"127.0.0.1:{model.port}", *url[2:]))),
                         (mail["MAIL_SMTP_SERVER"], "127.0.0.1")):
            assert text.count(json.dumps(old)) == 1, old
            text = text.replace(json.dumps(old), json.dumps(new))
        home = tmp_path / "home"
        env = {k: v for k, v in os.environ.items() if k.upper() != "APPDATA"}
        env.update(HOME=str(home), PATH="/usr/bin:/bin", VANTOR_SMTP_PORT=str(smtp.port),
                   VANTOR_SMTP_CAFILE=smtp.ca_file)
        folder = home / ".config"
        if where == "APPDATA":
            folder = tmp_path / "appdata"
            env["APPDATA"] = str(folder)
        (folder / "xlOil").mkdir(parents=True)
        (folder / "xlOil" / "config.json").write_text(text, encoding="utf-8")

        wb = openpyxl.Workbook()
        ws = wb.active
        ws["A1"] = '=vt_LLM("设置文件里的账号")'
        ws["A2"] = '=vt_Mail("设置文件", "正文", "to@example.com", )'
        for r, (name, weight) in enumerate((("城市", "权重"), (place["name"], 10), ("北京", 5)), 1):
            ws.cell(r, 4, name), ws.cell(r, 5, weight)
        ws["F1"] = '=vc_Geo($D$1:$E$3, "城市", "权重", "china", "地理图", "蓝色")'
        (tmp_path / "book").mkdir()
        proc, out = run_host(wb, tmp_path / "book", "--quiet", "--strict", env=env)
    finally:
        model.stop()
        smtp.stop()
    shown = proc.stdout + proc.stderr
    assert proc.returncode == 0 and problems(proc) == {}, shown
    assert proc.stdout.strip().endswith("共 3 个公式：3 个已计算，0 个得到错误值，0 个未计算；已保存到 " + out), shown
    got = openpyxl.load_workbook(out).active
    assert got["A1"].value == "回答：设置文件里的账号", shown
    assert [m["model"] for m in model.requests] == [llm["LLM_MODEL_NAME"]]
    assert [(sender, to) for sender, to, _ in smtp.messages] == [(mail["MAIL_SENDER"], ["to@example.com"])]
    page = open(tmp_path / "book" / "out.pages" / "Sheet!F1.html", encoding="utf-8").read()
    placed = '{"name":%s,"value":[%s,%s,' % (json.dumps(place["name"]), place["longitude"], place["latitude"])
    assert placed in re.sub(r"\s+", "", page)
    # where APPDATA is not set the runner names the file it read, once
    said = f"vantorhost：没有设置环境变量 APPDATA，设置从 {folder}/xlOil/config.json 读取（在 {folder} 中）"
    assert proc.stderr.count(said) == (1 if where == "home" else 0), shown


# where the reasons send the user, on a desktop (the settings window's page) and without one
# (the settings file, {file}, with the key each of the window's fields is written as)
WHERE = {
    "llm": ("设置窗口（墨澄应用配置）的“大语言模型”页",
            '设置文件 {file} 的 "llm" 一节（“API地址”即 "LLM_URL"、“大模型密钥”即 "LLM_KEY"、“模型名”即 "LLM_MODEL_NAME"）'),
    "mail": ("设置窗口（墨澄应用配置）的“邮件配置”页",
             '设置文件 {file} 的 "mail" 一节（“发件人邮箱”即 "MAIL_SENDER"、“SMTP密钥”即 "MAIL_PASSWORD"、'
             '“SMTP服务器”即 "MAIL_SMTP_SERVER"）'),
    "geo": ("设置的地点",
            '设置文件 {file} 的 "geo" 列表（每个地点写作 {{"name": "名称", "longitude": 经度, "latitude": 纬度}}）'),
}
# case -> (the formula, its settings ({closed}: a port nobody listens on, {url}: the model
# service's address), the part of the settings its reason names, the end of its reason)
REASONS = {
    "no key": ('=vt_LLM("你好", , "", FALSE, )', {}, "llm",
               "vt_LLM：没有设置大模型的密钥：请在{where}填写“大模型密钥”并保存"),
    "a refused key": ('=vt_LLM("你好", , "", FALSE, )',
                      {"llm": {"LLM_URL": "{url}", "LLM_KEY": "sk-wrong", "LLM_MODEL_NAME": "m"}}, "llm",
                      "：请在{where}核对“大模型密钥”"),
    "an unreachable service": ('=vt_LLM("你好", , "", FALSE, )',
                               {"llm": {"LLM_URL": "http://127.0.0.1:{closed}/v1", "LLM_KEY": "sk-right",
                                        "LLM_MODEL_NAME": "m"}}, "llm",
                               "：请确认服务已经启动，检查网络，并在{where}核对“API地址”"),
    "mail without a server": ('=vt_Mail("主题", "正文", "a@x.org", )',
                              {"mail": {"MAIL_SENDER": "a@x.org", "MAIL_PASSWORD": "p", "MAIL_SMTP_SERVER": ""}}, "mail",
                              "vt_Mail：邮件无法发送: 没有设置 SMTP 服务器：请在{where}填写“SMTP服务器”并保存"),
    "a place the map does not know": ('=vc_Geo($D$1:$E$2, "城市", "权重", "china", "地理图", "蓝色")',
                                      {"geo": []}, "geo",
                                      "vc_Geo：地图中找不到 '东海仓库' 的坐标：请检查名称，或在{where}中添加它的经纬度"),
}


@pytest.mark.parametrize("display", [True, False], ids=["desktop", "no desktop"])
@pytest.mark.parametrize("case", REASONS)
def test_the_reasons_name_the_settings_file_where_no_window_can_open(tmp_path, case, display):
    """A model, mail or place reason sends the user to the settings window's page on a
    desktop; without a display (no DISPLAY) it names the settings file that was read
    and the key each field is written as, since no window can open there."""
    formula, settings, part, reason = REASONS[case]
    model = LLMServer(key="sk-right").start()
    try:
        text = json.dumps(settings).replace("{url}", model.base_url).replace("{closed}", str(closed_port()))
        appdata = tmp_path / "appdata"
        (appdata / "xlOil").mkdir(parents=True)
        (appdata / "xlOil" / "config.json").write_text(text, encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(APPDATA=str(appdata), PATH="/usr/bin:/bin")
        if display:  # (nothing is opened on it)
            env["DISPLAY"] = os.environ.get("DISPLAY") or ":4093"
        wb = openpyxl.Workbook()
        ws = wb.active
        ws["A1"] = formula
        for r, (name, weight) in enumerate((("城市", "权重"), ("东海仓库", 10)), 1):
            ws.cell(r, 4, name), ws.cell(r, 5, weight)
        (tmp_path / "book").mkdir()
        proc, _ = run_host(wb, tmp_path / "book", "--quiet", env=env)
    finally:
        model.stop()
    where = WHERE[part][0 if display else 1].format(file=appdata / "xlOil" / "config.json")
    said = problems(proc).get("A1", "")
    assert said.endswith(reason.format(where=where)) and ("设置文件" in said) != display, proc.stderr


# the command -> what it says: the stand-in workbook holds no chart of a book read from a file
CHART_COMMANDS = {
    "reorganize_charts": ["消息框 [提示]：本工作表中，多于1个以上的图表才会看到重排效果"],
    "capture": ["消息框 [提示]：没有发现本页有图形可截"],
    **{name: ["消息框 [提示]：请先选中需要的图表", "状态栏：请先选中需要的图表"]
       for name in ("select_chart_add_arrow", "select_chart_add_vertical_line", "select_chart_add_horizon_line",
                    "select_chart_add_dash_box", "select_chart_add_dash_callout", "select_chart_stardard_format")},
}


@pytest.mark.parametrize("quiet", [(), ("--quiet",)], ids=["loud", "quiet"])
def test_the_chart_commands_find_no_chart_in_a_book_read_from_a_file(tmp_path, quiet):
    """A book holding two charts: each chart command says it found none and changes
    nothing; the formulas are evaluated, the run exits 0 under --strict, --quiet prints
    the summary alone, and the book's charts are in the copy."""
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in (["名称", "数值"], ["甲", 3], ["乙", 5]):
        ws.append(row)
    ws["D1"] = '=vUpper("abc")'
    for anchor in ("F2", "F20"):
        chart = BarChart()
        chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=3), titles_from_data=True)
        ws.add_chart(chart, anchor)
    commands = [a for name in CHART_COMMANDS for a in ("--command", name)]
    proc, out = run_host(wb, tmp_path, *commands, "--strict", *quiet,
                         env=dict(os.environ, PATH="/usr/bin:/bin"))
    shown = proc.stdout + proc.stderr
    assert proc.returncode == 0 and problems(proc) == {}, shown
    said = sorted(ln for ln in proc.stdout.splitlines() if ln.startswith(("vantorhost：运行命令 ", "消息框", "状态栏")))
    expected = [] if quiet else sorted(ln for name, lines in CHART_COMMANDS.items()
                                       for ln in [f"vantorhost：运行命令 {name}", *lines])
    assert said == expected, shown
    if quiet:
        assert proc.stdout.strip().splitlines() == ["vantorhost：共 1 个公式：1 个已计算，0 个得到错误值，0 个未计算；已保存到 "
                                                    + out], shown
    copy = openpyxl.load_workbook(out).active
    assert copy["D1"].value == "ABC" and len(copy._charts) == 2


def _macro_book(plain, path):
    """`plain` made into a macro-enabled workbook: its content marked so, with a macro part."""
    main = b"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"
    with zipfile.ZipFile(plain) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "[Content_Types].xml":
                data = data.replace(main, b"application/vnd.ms-excel.sheet.macroEnabled.main+xml").replace(
                    b"</Types>", b'<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/></Types>')
            elif item.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b"</Relationships>", b'<Relationship Id="rIdVba" Type="http://schemas.microsoft.com/'
                                    b'office/2006/relationships/vbaProject" Target="vbaProject.bin"/></Relationships>')
            dst.writestr(item, data)
        dst.writestr("xl/vbaProject.bin", b"\xd0\xcf\x11\xe0 macros")
    return main


def test_a_macro_book_is_evaluated_into_a_copy_without_macros(tmp_path):
    """A .xlsm book is evaluated; its copy is a .xlsx workbook (a name ending in .xlsm
    would hold no macros, which the spreadsheet refuses to open: --out is refused)."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(tmp_path / "plain.xlsx")
    main = _macro_book(tmp_path / "plain.xlsx", tmp_path / "book.xlsm")
    env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    refused = subprocess.run(host_command("book.xlsm", "--out", "copy.xlsm"), capture_output=True, text=True,
                             env=env, cwd=str(tmp_path), timeout=300)
    assert refused.returncode == 2 and refused.stderr.startswith(
        "vantorhost：副本保存为不带宏的 .xlsx 工作簿：请给 --out 一个以 .xlsx 结尾的文件名（而不是 copy.xlsm）"), refused.stderr
    assert not (tmp_path / "copy.xlsm").exists()
    proc = subprocess.run(host_command("book.xlsm"), capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with zipfile.ZipFile(tmp_path / "book.out.xlsx") as copy:
        assert main in copy.read("[Content_Types].xml") and "xl/vbaProject.bin" not in copy.namelist()
    assert openpyxl.load_workbook(tmp_path / "book.out.xlsx").active["A1"].value == "ABC"


SYSTEM_PYTHON = "/usr/bin/python3"


@pytest.mark.parametrize("how", ["the environment's program", "the system's python3"])
def test_how_the_runner_is_started(tmp_path, how):
    """The environment's `vantorhost` program runs a book as `python -m vantorhost` does;
    the system's python3 has no runner: one line of its own and status 1, beside the book
    and from the checkout's root alike."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vUpper("abc")'
    wb.save(tmp_path / "book.xlsx")
    book = str(tmp_path / "book.xlsx")
    if how == "the environment's program":
        line = [os.path.join(os.path.dirname(host_command()[0]), "vantorhost"), book]
        env = host_env(dict(os.environ, PATH="/usr/bin:/bin"))
    else:
        if not os.path.exists(SYSTEM_PYTHON):
            pytest.skip("the system has no python3")
        env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/")}
        if subprocess.run([SYSTEM_PYTHON, "-c", "import vantorhost"], capture_output=True, env=env,
                          timeout=60).returncode == 0:
            pytest.skip("the system's python3 has the stand-ins installed")
        line = [SYSTEM_PYTHON, "-m", "vantorhost", book]
    for where in (tmp_path, ROOT):
        proc = subprocess.run(line, capture_output=True, text=True, env=env, cwd=str(where), timeout=300)
        if how == "the environment's program":
            assert proc.returncode == 0, proc.stdout + proc.stderr
            assert openpyxl.load_workbook(tmp_path / "book.out.xlsx").active["A1"].value == "ABC"
            os.remove(tmp_path / "book.out.xlsx")
        else:
            assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"{SYSTEM_PYTHON}: No module named vantorhost\n")
