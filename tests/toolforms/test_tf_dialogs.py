"""The tool dialogs: rows, formulas for the worked examples, checks, and the factory."""
import inspect

import pytest

from tkwidgets import button, errors, find, pick, run

KEYS = ["qrcode", "image", "video", "download", "mail", "llm", "llmex", "llmgen", "llm_translate",
        "llm_categorize", "llm_extract", "llm_rewrite", "crawler", "genpubkey", "encrypt", "decrypt", "tts",
        "notice", "convert_media", "idcard", "bankcard", "quote_minute"]
CLASSES = ["QrCodeDialog", "ImageDialog", "VideoDialog", "DownloadDialog", "MailDialog", "LLMDialog", "LLMDialogEx",
           "LLMDialogTranslate", "LLMDialogCategorize", "LLMDialogExtract", "LLMDialogRewrite", "LLMDialogGen",
           "CrawlerDialog", "GenPubKeyDialog", "EncryptDialog", "DecryptDialog", "TTSDialog", "NoticeDialog",
           "ConvertMediaDialog", "IdcardDialog", "BankcardDialog", "QuoteMinuteDialog"]

# class, rows set by hand, rows picked in Excel, the formula OK writes
CASES = [
    ("QrCodeDialog", {}, {"words": "$A$2"}, "=vt_Qrcode($A$2,3,,)"),   # the size rows hidden
    ("QrCodeDialog", {"words": 'say "hi"', "mode": "4", "height": " 80"}, {}, '=vt_Qrcode("say ""hi""",4,80,120)'),
    ("ImageDialog", {}, {"url": "$B$2"}, "=vt_Image($B$2,4,120,120)"),
    ("VideoDialog", {}, {"url": "$A$2"}, '=vt_Video($A$2,"video","")'),
    ("VideoDialog", {"url": "Q1", "media_type": "audio", "proxy": "$A$1"}, {}, '=vt_Video("Q1","audio","$A$1")'),
    ("DownloadDialog", {}, {"url": "$A$2", "file_name": "$B$2"}, "=vt_Download($A$2, $B$2)"),
    ("MailDialog", {}, {"recipients": "$A$2:$A$5"}, '=vt_Mail("","",$A$2:$A$5,)'),   # only the recipients needed
    ("MailDialog", {"subject": "hello"}, {"body": "$B$1", "recipients": "$A$2:$A$5"},
     '=vt_Mail("hello",$B$1,$A$2:$A$5,)'),
    # a typed text with a "!" that names no sheet of the book stays the text typed
    ("MailDialog", {"subject": "周一例会！9:30", "body": "请准时参加"}, {"recipients": "$A$2:$A$3"},
     '=vt_Mail("周一例会！9:30","请准时参加",$A$2:$A$3,)'),
    ("MailDialog", {"subject": "Hurry!9:30", "body": "比分！3：1"}, {"recipients": "$A$2:$A$3"},
     '=vt_Mail("Hurry!9:30","比分！3：1",$A$2:$A$3,)'),
    ("QrCodeDialog", {"words": "答案！C:D"}, {}, '=vt_Qrcode("答案！C:D",3,,)'),
    ("LLMDialog", {"prompt": "请选择！A:B"}, {}, '=vt_LLM("请选择！A:B",,"你是一个乐于助人的AI助手",0,1)'),
    ("LLMDialog", {}, {"prompt": "$B$2"}, '=vt_LLM($B$2,,"你是一个乐于助人的AI助手",0,1)'),
    ("LLMDialog", {"prompt": "B2", "is_show_reasoning": True, "temperature": "0.7"}, {},
     '=vt_LLM("B2",,"你是一个乐于助人的AI助手",1,0.7)'),
    ("LLMDialogEx", {}, {"examples": "$A$2:$B$5", "inputs": "$C$2:$C$9"}, "=vt_LLMEx($A$2:$B$5,$C$2:$C$9,0,1)"),
    ("LLMDialogGen", {}, {"input_data": "$A$2:$A$11"}, "=vt_LLMGen($A$2:$A$11,10,0,1)"),
    ("LLMDialogTranslate", {"language": "es"}, {"content": "$A$2"}, '=vt_LLM_translate($A$2,"es",0,1)'),
    ("LLMDialogCategorize", {}, {"content": "$A$2"}, '=vt_LLM_categorize($A$2,"乐观，悲观，中性，无法确定",0,1)'),
    ("LLMDialogExtract", {"extract_type": "wechat_account"}, {"content": "$A$2"},
     '=vt_LLM_extract($A$2,"wechat_account",0,1)'),
    ("LLMDialogRewrite", {}, {"content": "$A$2"},
     '=vt_LLM_rewrite($A$2,"friendly","plain text","academic","30",0,1)'),
    ("CrawlerDialog", {"is_cumulative": True}, {"xpath": "$A$1", "sub_xpaths": "$B$1:$D$1"},
     '=vt_Crawler("$A$1","$B$1:$D$1","1","0")'),
    ("CrawlerDialog", {}, {"xpath": "$A$1", "sub_xpaths": "$B$1:$D$1", "next_button": "$E$1"},
     '=vt_crawlerAll("$A$1","$B$1:$D$1","$E$1","http://127.0.0.1:9222")'),
    ("GenPubKeyDialog", {"user_privkey": "口令"}, {}, '=vt_GenPubKey("口令")'),
    ("EncryptDialog", {"plaintext": "机密"}, {}, '=vt_Encrypt("机密")'),
    ("EncryptDialog", {}, {"plaintext": "$A$1"}, "=vt_Encrypt($A$1)"),
    ("DecryptDialog", {"private_key_str": "pass"}, {"encrypted_data": "$C$3"}, '=vt_Decrypt("pass",$C$3)'),
    ("TTSDialog", {"text": "你好"}, {}, '=vt_tts("你好")'),
    ("NoticeDialog", {"title": "下班", "content": "记得打卡", "delay_seconds": "60"}, {},
     '=vt_Notice("下班","记得打卡",60)'),
    # the delay row left empty (as the dialog opens): the function's own delay
    ("NoticeDialog", {"title": "t", "content": "c"}, {}, '=vt_Notice("t","c",)'),
    ("NoticeDialog", {"content": "c", "delay_seconds": "\u300045 "}, {}, '=vt_Notice("","c",45)'),
    ("ConvertMediaDialog", {}, {"src": "$A$1", "dest": "$B$1"}, '=vt_Convert_Media("$A$1","$B$1")'),
    ("IdcardDialog", {}, {}, '=vt_idcard_info("11010519491231002X")'),
    ("BankcardDialog", {}, {"bankcard": "$A$2"}, "=vt_validate_bank_card($A$2)"),
    ("QuoteMinuteDialog", {"symbol": "sz000001 平安银行"}, {}, '=vq_MinuteK("sz000001")'),
    ("QuoteMinuteDialog", {"symbol": "SH600000"}, {}, '=vq_MinuteK("SH600000")'),
]


def write(d, host, settings, picks):
    for key, address in picks.items():
        pick(d, key, address, host)
    for key, value in settings.items():
        d.variables[key].set(value)
        if key == "mode":
            d.on_mode_change(value)     # as choosing the size in the list does
    return run(d, button(d, "确定").invoke)


@pytest.mark.parametrize("cls, settings, picks, formula", CASES)
def test_formula_of_each_dialog(opened, host, cls, settings, picks, formula):
    d = opened(cls)
    assert write(d, host, settings, picks)
    cell = host.app().ActiveCell
    if cls == "IdcardDialog":
        assert cell.HasArray and cell.FormulaArray == formula
    else:
        assert cell.Formula == formula


@pytest.mark.parametrize("cls, settings, message", [
    ("QrCodeDialog", {"mode": "4", "height": "1)+cmd(1"}, "图片高度必须是正整数"),
    ("ImageDialog", {"width": "0"}, "图片宽度必须是正整数"),
    ("LLMDialog", {"temperature": "5"}, "回答的创意性必须是 0 到 2 之间的数字"),
    ("LLMDialogGen", {"num": "ten"}, "生成的数据数量必须是正整数"),
    ("NoticeDialog", {"delay_seconds": "=A1"}, "几秒后发送通知必须是不小于 0 的整数"),
    ("NoticeDialog", {"content": "c", "delay_seconds": " \u3000"}, '几秒后发送通知必须是不小于 0 的整数（最大 86400），现在是 " \u3000"'),
    ("CrawlerDialog", {"next_button": "$E$1", "browser_url": "http://10.1.2.3:9222"}, "browser_url 必须是本机回环地址"),
    ("QrCodeDialog", {"words": "==D1"}, "“第一步：二维码内容”中的公式“==D1”不是完整的表达式，请改正公式"),
    ("DownloadDialog", {"file_name": '=A1), vt_Mail("x"'}, "“第二步：下载后的文件名”中的公式“=A1), vt_Mail(\"x\"”不是完整的表达式"),
])
def test_typed_numbers_and_addresses_are_checked_before_they_are_written(opened, host, cls, settings, message):
    d = opened(cls)
    for key, value in settings.items():
        d.variables[key].set(value)
        if key == "mode":
            d.on_mode_change(value)
    before = host.app().ActiveCell.Formula
    button(d, "确定").invoke()
    assert [t for _, t in errors(host)][-1].startswith(message)
    assert host.app().ActiveCell.Formula == before and d.dialog.winfo_exists()


SPACES, WIDE, MIXED = "   ", "\u3000", " \u3000\t\u3000 "


# class, rows set by hand (one required row holds blanks only), the row the box names
@pytest.mark.parametrize("cls, settings, caption", [
    ("DownloadDialog", {"url": SPACES, "file_name": "年度报告.pdf"}, "第一步：下载的网址"),
    ("DownloadDialog", {"url": "http://127.0.0.1/a.pdf", "file_name": WIDE}, "第二步：下载后的文件名"),
    ("TTSDialog", {"text": MIXED}, "第一步：文字"),
    ("GenPubKeyDialog", {"user_privkey": SPACES}, "第一步：用户私钥"),
    ("GenPubKeyDialog", {"user_privkey": WIDE}, "第一步：用户私钥"),
    ("GenPubKeyDialog", {"user_privkey": "\u200b\ufeff"}, "第一步：用户私钥"),
    ("GenPubKeyDialog", {"user_privkey": " \u2060\u3000"}, "第一步：用户私钥"),
    ("LLMDialog", {"prompt": MIXED}, "第一步：提示词"),
    ("NoticeDialog", {"title": "t", "content": WIDE}, "第二步：通知内容"),
    ("ConvertMediaDialog", {"src": "a.mp4", "dest": SPACES}, "第二步：目标文件地址"),
    ("IdcardDialog", {"idcard": MIXED}, "第一步：身份证号"),
    ("QuoteMinuteDialog", {"symbol": WIDE}, "第一步：股票代码"),
], ids=lambda v: repr(v) if isinstance(v, str) else "")
def test_a_required_row_of_blanks_is_an_empty_row(opened, host, cls, settings, caption):
    """Spaces, full-width spaces (U+3000), zero-width characters or a mix look empty in the row: OK names the row
    as it names an empty one, writes nothing and leaves the dialog open."""
    d = opened(cls)
    for key, value in settings.items():
        d.variables[key].set(value)
    before = host.app().ActiveCell.Formula
    button(d, "确定").invoke()
    assert errors(host) == [("错误", f"请完整填写所有必要信息：请填写“{caption}”")]
    assert host.app().ActiveCell.Formula == before and d.dialog.winfo_exists()


def test_size_rows_follow_the_mode(opened):
    from tkinter import ttk
    d = opened("QrCodeDialog")
    shown = lambda: (d.height_entry_frame.winfo_manager(), d.width_entry_frame.winfo_manager())  # noqa: E731
    assert shown() == ("", "")
    for mode, want in (("4", ("pack", "pack")), ("4", ("pack", "pack")), ("2", ("", "")), ("4", ("pack", "pack"))):
        d.on_mode_change(mode)
        assert shown() == want
    slaves = d.main_frame.pack_slaves()
    assert slaves.index(d.height_entry_frame) < slaves.index(d.width_entry_frame)
    assert opened("ImageDialog").height_entry_frame.winfo_manager() == "pack"
    assert find(d.dialog, ttk.Combobox)


def test_factory_keys_classes_and_errors(tf):
    table = tf.ToolDialogFactory.dialog_map
    assert list(table) == KEYS and sorted(c.__name__ for c in table.values()) == sorted(CLASSES)
    assert table["llmgen"] is tf.LLMDialogGen and table["quote_minute"] is tf.QuoteMinuteDialog
    own = [n for n, v in vars(tf).items() if isinstance(v, type) and v.__module__ == "vantorpy.toolforms"]
    assert own == CLASSES + ["ToolDialogFactory"]
    for cls in table.values():
        assert cls.__bases__ == (tf.ChartDialogBase,) and cls.__module__ == "vantorpy.toolforms"
        assert cls.__doc__.endswith("配置对话框") and list(inspect.signature(cls).parameters) == ["parent"]
    assert tf.QrCodeDialog.__doc__ == "二维码配置对话框" and tf.LLMDialogTranslate.__doc__ == "LLM翻译配置对话框"
    for key, text in (("LLM", "LLM"), ("bar", "bar"), ("", ""), (None, "None"), (3, "3"), (" qrcode", " qrcode")):
        with pytest.raises(ValueError) as e:
            tf.ToolDialogFactory.create_dialog(key)
        assert str(e.value) == "不支持的工具类型: " + text
    with pytest.raises(TypeError):
        tf.ToolDialogFactory.create_dialog(["qrcode"])


def test_factory_creates_a_new_dialog_each_time(tf, host):
    a = tf.ToolDialogFactory.create_dialog("quote_minute", object())
    b = tf.ToolDialogFactory.create_dialog(tool_type="quote_minute")
    try:
        assert type(a) is tf.QuoteMinuteDialog and a is not b and a.dialog is not b.dialog
        assert a.get_all_symbols() == [("sz000001", "平安银行"), ("sz000002", "万科")]
    finally:
        a.dialog.destroy()
        b.dialog.destroy()


@pytest.mark.parametrize("typed, line, symbol", [
    ("", 0, "sz000001"),
    ("", 1, "sz000002"),
    ("万", 0, "sz000002"),     # the list narrowed to the names that hold the typed text
    ("SZ000001", 0, "sz000001"),
])
def test_quote_symbol_chosen_from_the_list(opened, host, typed, line, symbol):
    import tkinter as tk
    from tkinter import ttk
    d = opened("QuoteMinuteDialog")
    [listbox] = find(d.dialog, tk.Listbox)
    [entry] = [e for e in find(d.dialog, ttk.Entry) if e.winfo_class() == "TEntry"]
    seen = {}

    def type_in():
        entry.focus_force()
        for ch in typed:                       # one key at a time, as typed
            entry.insert("end", ch)

    def choose():
        # a click on the line, once the list is on screen
        box = listbox.bbox(line) if listbox.winfo_viewable() else None
        if box is None:
            d.dialog.after(10, choose)
            return
        seen["lines"] = listbox.get(0, "end")
        x, y = box[0] + 3, box[1] + box[3] // 2
        listbox.event_generate("<Button-1>", x=x, y=y)
        listbox.event_generate("<ButtonRelease-1>", x=x, y=y)
        seen["row"] = d.variables["symbol"].get()
        seen["list shown"] = listbox.master.winfo_manager() == "pack"
        d.dialog.after(10, button(d, "确定").invoke)

    assert run(d, type_in, choose)
    if not typed:
        assert seen["lines"] == ("sz000001 平安银行", "sz000002 万科")
    assert seen["row"] == symbol and not seen["list shown"]
    assert host.app().ActiveCell.Formula == f'=vq_MinuteK("{symbol}")'


def test_qr_code_in_a_default_cell_can_be_scanned_in_every_size_mode(opened, host, tmp_path):
    # each mode chosen in the QR-code dialog as a user chooses it (the custom size typed
    # as 20 x 20 pixels), the formulas evaluated by the host runner into pictures placed
    # in default-size cells, and each picture decoded as a reader would
    import os

    import openpyxl
    import zxingcpp
    from PIL import Image
    from tkinter import ttk

    from hostrun import run_host
    from vantorhost import xlsx

    modes = ["保持宽高比适合单元格", "拉伸或压缩适合单元格", "保持原始大小", "自定义大小"]
    ws = host.app().ActiveSheet
    for row, shown in enumerate(modes, start=1):
        ws.Range(f"B{row}").Select()
        d = opened("QrCodeDialog")
        d.variables["words"].set("hello")
        box = [c for c in find(d.dialog, ttk.Combobox)][0]

        def choose(box=box, shown=shown, d=d):
            box.current(modes.index(shown))
            box.event_generate("<<ComboboxSelected>>")
            if shown == "自定义大小":
                d.variables["height"].set("20")
                d.variables["width"].set("20")

        assert run(d, choose, button(d, "确定").invoke)
    formulas = [ws.Range(f"B{r}").Formula for r in range(1, 5)]
    assert formulas == ['=vt_Qrcode("hello",1,,)', '=vt_Qrcode("hello",2,,)',
                        '=vt_Qrcode("hello",3,,)', '=vt_Qrcode("hello",4,20,20)']
    book = tmp_path / "qr.xlsx"
    xlsx.save_workbook(host.app().ActiveWorkbook, str(book))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc, out = run_host(openpyxl.load_workbook(book), tmp_path, env=env)
    for row in range(1, 5):
        path = tmp_path / "out.pages" / f"{ws.Name}!B{row}.png"
        assert path.exists(), proc.stdout[-2000:] + proc.stderr[-2000:]
        found = zxingcpp.read_barcodes(Image.open(path).convert("L"))
        assert [f.text for f in found] == ["hello"], (row, Image.open(path).size)


_TWO_AREAS = ("是不相连的 2 块区域（$A$2:$A$3、$A$5），这一项只能用一块相连的区域：请重新选择其中的一块（例如 $A$2:$A$3），"
              "或先把数据放到一块相连的区域里再选择")


# the recipients as Excel's range box is answered, and the formula OK writes (None: nothing
# is written, the box says why)
@pytest.mark.parametrize("answer, formula, said", [
    ("A2:A5", '=vt_Mail("会议","请准时",$A$2:$A$5,)', None),
    ("A2:A3,A5", None, "选择的区域 $A$2:$A$3,$A$5 " + _TWO_AREAS),
], ids=["one area", "two areas"])
def test_mail_recipients_picked_as_the_user_does(opened, host, answer, formula, said):
    d = opened("MailDialog")
    pick(d, "recipients", answer, host)
    assert [t for _, t in errors(host)] == ([] if said is None else [said])
    d.variables["subject"].set("会议")
    d.variables["body"].set("请准时")
    before = host.app().ActiveCell.Formula
    closed = run(d, button(d, "确定").invoke) if formula else button(d, "确定").invoke()
    assert host.app().ActiveCell.Formula == (formula or before)
    if formula:
        assert closed
    else:   # the row left empty is named, the window stays
        assert errors(host)[-1][1].startswith("请完整填写所有必要信息") and d.dialog.winfo_exists()


@pytest.mark.parametrize("cls, key, caption", [
    ("MailDialog", "recipients", "第三步：收件人列表"),     # a bare argument
    ("MailDialog", "subject", "第一步：邮件的标题"),        # one by the quoting rule
    ("LLMDialogEx", "inputs", "第二步：输入区域(仅一列)"),
])
def test_several_areas_held_by_a_row_are_refused_naming_the_row(opened, host, cls, key, caption):
    d = opened(cls)
    for k, v in {"recipients": "$B$2", "examples": "$A$2:$B$5", "inputs": "$C$2"}.items():
        if k in d.variables:
            d.variables[k].set(v)
    d.variables[key].set("$A$2:$A$3,$A$5")
    before = host.app().ActiveCell.Formula
    button(d, "确定").invoke()
    assert errors(host)[-1][1] == f"“{caption}”中的区域 $A$2:$A$3,$A$5 " + _TWO_AREAS
    assert host.app().ActiveCell.Formula == before and d.dialog.winfo_exists()
