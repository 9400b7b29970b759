"""Numbers above what a formula can honour and an empty pass phrase, refused by the
functions themselves (a formula typed by hand never went through a dialog), evaluated
by the host runner."""
import os

import openpyxl

from hostrun import run_host

import vantorpy.toolcells as t

RANKS = [["分组字段", "名称", "规模"], ["2020/01/01", "易方达", 100], ["2021/01/01", "易方达", 104]]

# cell, formula, what the cell's error says (None: a value, no error)
CASES = [
    ("A1", '=vt_Qrcode("x",4,1000000000,1000000000)', "图片宽度必须是 1 到 4096 之间的整数，现在是 1000000000"),
    ("A2", '=vt_Qrcode("x",4,5000,20)', "图片高度必须是 1 到 4096 之间的整数，现在是 5000"),
    ("A3", '=vt_Notice("提醒","内容",86401)', "几秒后发送通知必须是 0 到 86400 之间的整数，现在是 86401"),
    ("A4", "=vt_LLMGen(D2:D3,1001,FALSE,1)", "生成的数据数量必须是 1 到 1000 之间的整数，现在是 1001"),
    ("A5", '=vc_rank(D1:F3, "分组字段", "名称", "规模", 1001, "排名图")',
     "显示的最大排名数量必须是 1 到 1000 之间的整数，现在是 1001"),
    ("A6", '=vc_rank(D1:F3, "分组字段", "名称", "规模", H1, "排名图")', None),   # a limit from a cell
    ("A7", '=vt_GenPubKey("")', "参数 user_privkey 为空：空的私钥谁都能算出同一把密钥，请填写只有你知道的私钥"),
]


def test_bounds_and_empty_pass_phrase(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for r, row in enumerate(RANKS, start=1):
        for c, v in enumerate(row, start=4):
            ws.cell(r, c, v)
    ws["H1"] = 5
    for cell, formula, _ in CASES:
        ws[cell] = formula
    ws["B8"] = t.encrypt(t.gen_pubkey("口令"), "机密内容")
    ws["A8"] = '=vt_Decrypt("",B8)'
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["APPDATA"] = str(tmp_path / "appdata")
    proc, out = run_host(wb, tmp_path, env=env, timeout=240)
    log = proc.stdout + proc.stderr
    values = openpyxl.load_workbook(out)["T"]
    for cell, formula, reason in CASES:
        if reason is None:
            assert not str(values[cell].value).startswith("#"), (cell, log)
        else:
            assert values[cell].value == "#VALUE!" and reason in log, (cell, log[-3000:])
    assert values["A8"].value == "解密失败:参数 private_key_str 为空：空的私钥谁都能算出同一把密钥，请填写只有你知道的私钥"
