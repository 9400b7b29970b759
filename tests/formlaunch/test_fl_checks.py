"""What the dialogs refuse before they write, pressed from the ribbon as a user does:
required rows left empty (named in the box), number rows above their bound, rows
hidden by a choice (neither checked nor written), and the ranking limit as a number or
one picked cell."""
import pytest

from tkwidgets import choose, errors, ok, pick, press_ribbon

TOOL, CHART = "ToolDialogFactory", "ChartDialogFactory"
RANK_TABLE = [["分组字段", "名称", "规模"], ["2020/01/01", "易方达", 100], ["2021/01/01", "易方达", 104]]


def picks(**addresses):
    return [lambda d, h, k=k, a=a: pick(d, k, a, h) for k, a in addresses.items()]


def sets(**values):
    return [lambda d, h, k=k, v=v: d.variables[k].set(v) for k, v in values.items()]


def mode(shown):
    return [lambda d, h: choose(d, "mode", shown)]


def drive(fl, monkeypatch, host, factory, callback, steps):
    """The ribbon button pressed, the steps played, OK pressed; (formula written, error texts)."""
    import vantorui as ui
    ws = host.app().ActiveSheet
    ws.Range("A1:C3").Value = RANK_TABLE
    ws.Range("E1").Value = 5
    ws.Range("H9").Select()
    press_ribbon(ui, fl, monkeypatch, host, factory, steps + [ok], callback)
    return ws.Range("H9").Formula, [t for _, t in errors(host)]


NEED = "请完整填写所有必要信息：请填写"


@pytest.mark.parametrize("factory, callback, steps, message", [
    (TOOL, "show_genpubkey_dialog", [], "“第一步：用户私钥”"),
    (TOOL, "show_decrypt_dialog", sets(private_key_str="口令"), "“第一步：密文”"),
    (TOOL, "show_decrypt_dialog", picks(encrypted_data="$A$2"), "“第二步：私钥”"),
    (TOOL, "show_llmex_dialog", picks(inputs="$A$2:$A$3"), "“第一步：示例区域(含两列，第一列为输入，第二列为输出)”"),
    (TOOL, "show_mail_dialog", sets(subject="周报"), "“第三步：收件人列表”"),
    (TOOL, "show_quote_minute_dialog", [], "“第一步：股票代码”"),
    (TOOL, "show_qrcode_dialog", sets(words=""), "“第一步：二维码内容”"),
    (TOOL, "show_llm_translate_dialog", sets(content=""), "“第一步：需要翻译的内容”"),
    (CHART, "show_wordcloud_dialog", [], "“第一步：选择数据表格区域”"),   # the hint line left out
    (CHART, "show_rank_dialog", picks(range="$A$1:$C$3") + sets(group_by_column=""), "“第二步：指定分组列名”"),
])
def test_an_empty_required_row_is_named(fl, host, monkeypatch, factory, callback, steps, message):
    formula, boxes = drive(fl, monkeypatch, host, factory, callback, steps)
    assert formula == "" and boxes == [NEED + message]


@pytest.mark.parametrize("factory, callback, steps, written, message", [
    (TOOL, "show_qrcode_dialog", mode("自定义大小") + sets(height="1000000000"), None,
     '图片高度必须是正整数（最大 4096），现在是 "1000000000"'),
    (TOOL, "show_image_dialog", sets(width="4097"), None, '图片宽度必须是正整数（最大 4096），现在是 "4097"'),
    (TOOL, "show_qrcode_dialog", picks(words="$A$2") + mode("自定义大小") + sets(height="4096", width="1"),
     "=vt_Qrcode($A$2,4,4096,1)", None),
    # digits typed full-width, as a Chinese input method types them
    (TOOL, "show_qrcode_dialog", picks(words="$A$2") + mode("自定义大小") + sets(height="４０９６", width="　１"),
     "=vt_Qrcode($A$2,4,4096,1)", None),
    (TOOL, "show_llmgen_dialog", picks(input_data="$B$2:$B$3") + sets(num="1001"), None,
     '生成的数据数量必须是正整数（最大 1000），现在是 "1001"'),
    (TOOL, "show_notice_dialog", sets(content="下班", delay_seconds="86401"), None,
     '几秒后发送通知必须是不小于 0 的整数（最大 86400），现在是 "86401"'),
    (TOOL, "show_notice_dialog", sets(content="下班", delay_seconds="86400"), '=vt_Notice("","下班",86400)', None),
    (CHART, "show_rank_dialog", picks(range="$A$1:$C$3") + sets(limit="1001"), None,
     '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "1001"'),
])
def test_number_rows_have_an_upper_bound(fl, host, monkeypatch, factory, callback, steps, written, message):
    formula, boxes = drive(fl, monkeypatch, host, factory, callback, steps)
    assert (formula or None, boxes) == (written, [message] if message else [])


def _argument(formula, position):
    """The entry script's converter of a formula's argument, called on a number."""
    import vantorui as ui
    return lambda n: ui.FORMULAS[formula].converters[position](n)


def _qrcode_height(n):
    import vantorui as ui
    return ui.PUBLISHED["vt_Qrcode"]("x", 4, n, 1)


# the bound's name in vantorpy._convert, the dialog and its steps for a number, what both
# call the number, the formula's converter (or the published formula) for a number
@pytest.mark.parametrize("bound, factory, callback, steps, what, function", [
    ("MOST_PIXELS", TOOL, "show_qrcode_dialog",
     lambda n: picks(words="$A$2") + mode("自定义大小") + sets(height=str(n), width="1"), "图片高度", _qrcode_height),
    ("MOST_ITEMS", TOOL, "show_llmgen_dialog", lambda n: picks(input_data="$B$2:$B$3") + sets(num=str(n)),
     "生成的数据数量", _argument("vt_LLMGen", 1)),
    ("MOST_DELAY", TOOL, "show_notice_dialog", lambda n: sets(content="下班", delay_seconds=str(n)),
     "几秒后发送通知", _argument("vt_Notice", 2)),
    ("MOST_RANKS", CHART, "show_rank_dialog", lambda n: picks(range="$A$1:$C$3") + sets(limit=str(n)),
     "显示的最大排名数量", _argument("vc_rank", 4)),
], ids=lambda v: v if isinstance(v, str) and v.startswith("MOST_") else "")
def test_dialogs_and_formulas_share_one_bound(fl, host, monkeypatch, bound, factory, callback, steps, what, function):
    """The one published bound is the largest number the dialog writes and the formula
    takes; one more is refused by both."""
    from vantorpy import _convert
    import vantorui as ui
    most = getattr(_convert, bound)
    formula, boxes = drive(fl, monkeypatch, host, factory, callback, steps(most))
    assert str(most) in formula and boxes == []
    host.app().ActiveSheet.Range("H9").Formula = ""
    formula, boxes = drive(fl, monkeypatch, host, factory, callback, steps(most + 1))
    assert formula == "" and len(boxes) == 1 and f"（最大 {most}），现在是 \"{most + 1}\"" in boxes[0]
    function(most)
    with pytest.raises(ui.ConversionError, match=f"^{what}必须是 [01] 到 {most} 之间的整数，现在是 {most + 1}$"):
        function(most + 1)


@pytest.mark.parametrize("callback, steps, written", [
    # a bad height typed under the custom size, then another size chosen: the hidden rows
    # are not checked, and their arguments are left empty
    ("show_qrcode_dialog", mode("自定义大小") + sets(height="1)+x(") + mode("保持原始大小"), "=vt_Qrcode($A$2,3,,)"),
    ("show_qrcode_dialog", [], "=vt_Qrcode($A$2,3,,)"),
    ("show_image_dialog", sets(height="80"), "=vt_Image($A$2,4,80,120)"),
    ("show_image_dialog", sets(height="") + mode("拉伸或压缩适合单元格"), "=vt_Image($A$2,2,,)"),
])
def test_hidden_rows_are_neither_checked_nor_written(fl, host, monkeypatch, callback, steps, written):
    key = "words" if callback == "show_qrcode_dialog" else "url"
    formula, boxes = drive(fl, monkeypatch, host, TOOL, callback, picks(**{key: "$A$2"}) + steps)
    assert (formula, boxes) == (written, [])


RANK = '=vc_rank($A$1:$C$3, "分组字段", "名称", "规模", {}, "排名图")'
RANK_WIND = '=vc_rank_wind($A$1:$C$3, $A$1:$C$1, "分组字段", {}, "排名图")'


@pytest.mark.parametrize("callback, steps, written, message", [
    ("show_rank_dialog", picks(limit="$E$1"), RANK.format("$E$1"), None),
    ("show_rank_dialog", picks(limit="'a)b'!$B$2"), RANK.format("'a)b'!$B$2"), None),
    ("show_rank_dialog", sets(limit=" 7 "), RANK.format(7), None),
    # typed with a Chinese input method's full-width forms
    ("show_rank_dialog", sets(limit="＄Ｅ＄１"), RANK.format("$E$1"), None),
    ("show_rank_dialog", sets(limit="７"), RANK.format(7), None),
    ("show_rank_dialog", sets(limit="$E$1：$E$2"), None, '显示的最大排名数量只能是一个数字或一个单元格，现在是 "$E$1：$E$2"'),
    ("show_rank_dialog", sets(limit=""), RANK.format(10), None),
    ("show_rank_dialog", picks(limit="$E$1:$E$2"), None, '显示的最大排名数量只能是一个数字或一个单元格，现在是 "$E$1:$E$2"'),
    # a cell typed as a user writes it, relative or with a sheet: the row takes no text
    ("show_rank_dialog", sets(limit="E1"), RANK.format("E1"), None),
    ("show_rank_dialog", sets(limit="$E1"), RANK.format("$E1"), None),
    ("show_rank_dialog", sets(limit="Ｅ１"), RANK.format("E1"), None),
    ("show_rank_dialog", sets(limit="E0"), None, '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "E0"'),
    ("show_rank_dialog", sets(limit="XFE1"), None, '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "XFE1"'),
    # a cell written as a formula is that cell; any other formula is refused
    ("show_rank_dialog", sets(limit="=E1"), RANK.format("E1"), None),
    ("show_rank_dialog", sets(limit="=$E$1"), RANK.format("$E$1"), None),
    ("show_rank_dialog", sets(limit="=E1*2"), None, '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "=E1*2"'),
    # a cell of a sheet the book does not have is no cell
    ("show_rank_dialog", sets(limit="没有!E1"), None, '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "没有!E1"'),
    ("show_rank_wind_dialog", picks(group_by_range="$A$1:$C$1", limit="$E$1"), RANK_WIND.format("$E$1"), None),
    ("show_rank_wind_dialog", picks(group_by_range="$A$1:$C$1") + sets(limit="abc"), None,
     '显示的最大排名数量必须是一个单元格或正整数（最大 1000），现在是 "abc"'),
])
def test_ranking_limit_is_a_number_or_one_picked_cell(fl, host, monkeypatch, callback, steps, written, message):
    if "'a)b'" in str(written):
        data = host.app().ActiveSheet
        host.app().ActiveWorkbook.Worksheets.Add().Name = "a)b"
        data.Activate()
    formula, boxes = drive(fl, monkeypatch, host, CHART, callback, picks(range="$A$1:$C$3") + steps)
    assert (formula or None, boxes) == (written, [message] if message else [])


WORDS = "（它的原话：We found a problem with this formula.）"


@pytest.mark.parametrize("steps, said", [
    (sets(url='=A1:A2&"x"'), '插入公式失败：电子表格程序不接受“第一步：下载的网址”中填写的公式 =A1:A2&"x"' + WORDS
     + "：请改正这个公式，或去掉开头的“=”按文字写入"),
    (sets(url='=A1:A2&"x"', file_name='=B1&"y"'), "插入公式失败：电子表格程序不接受这个公式" + WORDS
     + "，问题出在“第一步：下载的网址”或“第二步：下载后的文件名”中填写的公式：请改正它，或去掉开头的“=”按文字写入"),
])
def test_a_formula_the_cell_refuses_names_the_rows_of_typed_formulas(fl, host, monkeypatch, steps, said):
    formula, boxes = drive(fl, monkeypatch, host, TOOL, "show_download_dialog", steps)
    assert (formula, boxes) == ("", [said])
