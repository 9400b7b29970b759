"""Identity-card and bank-card checks, from tables of numbers."""
import builtins
import json
import os
import subprocess
import sys

import pytest

import vantorpy.toolcells as t

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fail(msg):
    return {"code": 1, "msg": msg}


@pytest.mark.parametrize("number,expected", [
    # valid: 17th digit even -> 女, odd -> 男; a leap day; a lower-case check character
    ("11010519491231002X", {"code": 0, "msg": "success", "idcard": "11010519491231002X", "num": "110105",
                            "province": "北京市", "city": "北京市", "county": "朝阳区",
                            "birth": "19491231", "gender": "女"}),
    ("440300200002290019", ("男", "20000229")),
    ("520102198510113475", ("男", "19851011")),
    ("11010519491231002x", ("女", "19491231")),
    ("4403002000022900１9", ("男", "20000229")),  # a digit of another script reads as its value
    # invalid check character
    ("110105194912310021", fail("校验码不正确")),
    ("440300200002290018", fail("校验码不正确")),
    ("440300200002290X19", fail("校验码不正确")),
    ("4403002000022900X9", fail("性别编码不正确")),
    ("44030020000229A019", fail("校验码不正确")),
    # dates
    ("130102202302300010", fail("生日格式不正确")),
    ("130102199013010020", fail("生日格式不正确")),
    ("130102190002290010", fail("生日格式不正确")),  # 1900 is no leap year
    ("130102000001010010", fail("生日格式不正确")),  # year 0
    ("1301022000 1010010", fail("生日格式不正确")),
    # area, length
    ("000000199001010018", fail("地区编码不正确")),
    ("99010519491231002X", fail("地区编码不正确")),
    ("11010519491231002", fail("身份证长度不正确")),
    ("11010519491231002X1", fail("身份证长度不正确")),
    ("", fail("身份证长度不正确")),
])
def test_idcard_info(number, expected):
    out = t.idcard_info(number)
    if isinstance(expected, tuple):
        assert (out["code"], out["msg"], out["idcard"]) == (0, "success", number)
        assert list(out)[:3] == ["code", "msg", "idcard"] and list(out)[-2:] == ["birth", "gender"]
        assert (out["gender"], out["birth"]) == expected
    else:
        assert out == expected and list(out) == list(expected)


def test_area_table_read_once_and_shipped(monkeypatch):
    assert t.idcard_info("11010519491231002X")["code"] == 0

    def no_open(*a, **k):
        raise AssertionError("the area table was read again")
    monkeypatch.setattr(builtins, "open", no_open)
    assert t.idcard_info("440300200002290019")["county"] == ""
    monkeypatch.undo()
    with open(os.path.join(ROOT, "vantorpy", "static", "area.json"), encoding="utf-8") as fh:
        table = json.load(fh)
    assert len(table) > 3000 and all(len(e["num"]) == 6 and e["num"].isdigit() for e in table)
    # the shipped table is what the generator makes from the packaged codes
    pytest.importorskip("stdnum")
    out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-area-json.py"), "-"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    with open(os.path.join(ROOT, "vantorpy", "static", "area.json"), "rb") as fh:
        assert out.stdout == fh.read()
    with pytest.raises(TypeError, match=r"Argument 'idcard' has incorrect type \(expected str, got int\)"):
        t.idcard_info(110105)


@pytest.mark.parametrize("number,expected", [
    ("4111111111111111", (True, "卡号有效")),
    ("4111 1111 1111 1111", (True, "卡号有效")),
    ("6222021234567890128", (True, "卡号有效")),
    ("6217 0012 3456 7893", (True, "卡号有效")),
    ("5500000000000004", (True, "卡号有效")),
    ("9558801001143823", (True, "卡号有效")),
    ("4１１１１１１１１１１１１１１１", (True, "卡号有效")),  # full-width digits after the lead
    ("4111111111111112", (False, "Luhn校验失败")),
    ("6222021234567890127", (False, "Luhn校验失败")),
    ("", (False, "卡号包含非数字字符")),
    ("    ", (False, "卡号包含非数字字符")),
    ("4111-1111-1111-1111", (False, "卡号包含非数字字符")),
    ("4111\t1111111111111", (False, "卡号包含非数字字符")),
    ("41111111111111²1", (False, "卡号包含非数字字符")),  # a digit with no decimal value
    ("411111111111111①", (False, "卡号包含非数字字符")),
    ("1234567890", (False, "卡号开头应为62/4/5/9")),
    ("6011111111111117", (False, "卡号开头应为62/4/5/9")),
    ("４１１１ １１１１ １１１１ １１１１", (True, "卡号有效")),  # full-width digits, as a Chinese input method types them
    ("６２１７００１２３４５６７８９３", (True, "卡号有效")),
    ("６０１１１１１１１１１１１１１７", (False, "卡号开头应为62/4/5/9")),
    ("١١١١١١١١١١١١١١١١", (False, "卡号开头应为62/4/5/9")),  # digits of another script lead with no card's digit
    ("622202123456789012", (False, "卡号长度应为16或19位")),
    ("41111111111111111", (False, "卡号长度应为16或19位")),
])
def test_validate_bank_card(number, expected):
    assert t.validate_bank_card(number) == expected


def test_bank_card_type():
    with pytest.raises(TypeError, match=r"Argument 'card_number' has incorrect type \(expected str, got float\)"):
        t.validate_bank_card(4111111111111111.0)


# ---- the formulas: a number typed into the cell instead of a text --------------------------------

TYPED_AS_NUMBER = None  # the formula refuses the number and says to type it as text


def rows(*pairs):
    return [list(p) for p in pairs]


@pytest.mark.parametrize("formula, given, expected", [
    # texts are checked as typed
    ("vt_validate_bank_card", "6222021234567890128", (True, "卡号有效")),
    ("vt_validate_bank_card", "4111111111111112", (False, "Luhn校验失败")),
    ("vt_idcard_info", "110105194912310021", rows(("code", 1), ("msg", "校验码不正确"))),
    # a whole number of at most 15 digits holds all its digits: checked as them
    ("vt_validate_bank_card", 411111111111111.0, (False, "卡号长度应为16或19位")),
    ("vt_validate_bank_card", 123456.0, (False, "卡号开头应为62/4/5/9")),
    ("vt_idcard_info", 110105.0, rows(("code", 1), ("msg", "身份证长度不正确"))),
    # other numbers as the cell shows them
    ("vt_validate_bank_card", 4111.5, (False, "卡号包含非数字字符")),
    ("vt_validate_bank_card", -4111111111111.0, (False, "卡号包含非数字字符")),
    # 16 digits or more: the sheet kept only 15 of them
    ("vt_validate_bank_card", 4111111111111111.0, TYPED_AS_NUMBER),
    ("vt_validate_bank_card", 6222021234567890123.0, TYPED_AS_NUMBER),
    ("vt_validate_bank_card", 1e15, TYPED_AS_NUMBER),
    ("vt_validate_bank_card", [[4111111111111111.0]], TYPED_AS_NUMBER),  # a one-cell reference
    ("vt_idcard_info", 110105194912310021.0, TYPED_AS_NUMBER),
    ("vt_idcard_info", -110105194912310021.0, TYPED_AS_NUMBER),
    # a whole number that holds every digit (no cell made it) is checked as them
    ("vt_validate_bank_card", 6222021234567890128, (True, "卡号有效")),
])
def test_card_formulas_with_numbers_and_texts(formula, given, expected):
    import vantorui as ui
    if expected is TYPED_AS_NUMBER:
        with pytest.raises(ui.ConversionError) as e:
            ui.PUBLISHED[formula](given)
        what = "银行卡号" if formula == "vt_validate_bank_card" else "身份证号"
        message = str(e.value)
        shown = ui.TEXT(given)
        assert f"{what}以数字形式输入（读到的是 {shown}）" in message and f"请把{what}作为文本输入" in message
        assert "单引号" in message and "卡号包含非数字字符" not in message
    else:
        assert ui.PUBLISHED[formula](given) == expected
