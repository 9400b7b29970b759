"""Key, cipher, notice, speech and card formulas of the entry script, evaluated by the
host runner on a workbook."""
import json
import os

import openpyxl
import pytest
from openpyxl.worksheet.formula import ArrayFormula

from hostrun import problems, run_host

import vantorpy.toolcells as t


@pytest.fixture(scope="module")
def evaluated(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("toolformulas")
    appdata = tmp / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(
        json.dumps({"crypto": {"PUBLIC_KEY": t.gen_pubkey("设置里的口令")}}), encoding="utf-8")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    ws["A1"] = '=vt_GenPubKey("口令")'
    ws["A2"] = '=vt_Encrypt("机密 ""数据""",A1)'
    ws["A3"] = '=vt_Decrypt("口令",A2)'
    ws["A4"] = '=vt_Encrypt("用设置的公钥")'
    ws["A5"] = '=vt_Decrypt("设置里的口令",A4)'
    ws["A6"] = '=vt_Decrypt("错的口令",A2)'
    ws["A7"] = '=vt_Notice("提醒","it\'s ""done""",5)'
    ws["A8"] = '=vt_tts("hello")'
    ws["A9"] = '=vt_validate_bank_card("6217 0012 3456 7893")'
    ws["A11"] = '=vt_validate_bank_card("4111111111111112")'
    # a number of 16 digits or more is more than a cell holds (it reaches the formula as
    # 4.11111111111111E+15): refused, with a reason that says to type it as text
    ws["A13"] = '=vt_validate_bank_card(4111111111111112)'
    ws["F1"], ws["F2"], ws["F3"] = 6222021234567890123, 110105194912310021, "6222021234567890128"
    ws["A15"] = '=vt_validate_bank_card(F1)'
    ws["A17"] = '=vt_validate_bank_card(F3)'
    ws["C15"] = ArrayFormula("C15:D16", '=vt_idcard_info(F2)')
    ws["C1"] = ArrayFormula("C1:D9", '=vt_idcard_info("11010519491231002X")')
    ws["C12"] = ArrayFormula("C12:D13", '=vt_idcard_info("110105194912310021")')
    # texts of the most bytes whose cipher fits a cell, and of one byte more (UTF-8)
    ws["H1"], ws["H2"], ws["H3"] = "字" * 5354, "字" * 5354 + "a", "字" * 6000
    for row in (1, 2, 3):
        ws[f"I{row}"] = f"=vt_Encrypt(H{row},A1)"
        ws[f"J{row}"] = f'=vt_Decrypt("口令",I{row})'
    # card numbers typed with a Chinese input method's full-width digits
    ws["A19"] = '=vt_validate_bank_card("６２１７ ００１２ ３４５６ ７８９３")'
    ws["A21"] = '=vt_validate_bank_card("６０１１１１１１１１１１１１１７")'
    # paths written without a folder, or with a relative one: beside the workbook
    (tmp / "song.mp3").write_bytes(b"")
    ws["K1"] = '=vt_Convert_Media("song.mp3","clip.wav")'
    ws["K2"] = '=vt_Convert_Media("song.mp3","  out/clip.m4a ")'
    ws["K3"] = f'=vt_Convert_Media("{tmp}/song.mp3","{tmp}/kept.wav")'
    env = dict(os.environ, APPDATA=str(appdata), VANTOR_SPEECH_REALTIME="0")
    proc, out = run_host(wb, tmp, env=env, timeout=240)
    return openpyxl.load_workbook(out)["T"], proc.stdout + proc.stderr, problems(proc), tmp


def test_key_and_cipher_formulas(evaluated):
    ws, log, _, _ = evaluated
    assert ws["A1"].value == t.gen_pubkey("口令"), log
    assert len(ws["A2"].value) == 643 + 2 * len('机密 "数据"'.encode())
    assert ws["A3"].value == '机密 "数据"'
    assert ws["A5"].value == "用设置的公钥"
    assert ws["A6"].value.startswith("解密失败:")


def test_notice_speech_and_card_formulas(evaluated):
    ws, log, said, _ = evaluated
    assert ws["A7"].value in (None, ""), log
    assert ws["A8"].value == "阅读完毕", log
    assert (ws["A9"].value, ws["A10"].value) == (True, "卡号有效")
    assert (ws["A11"].value, ws["A12"].value) == (False, "Luhn校验失败")
    assert (ws["A17"].value, ws["A18"].value) == (True, "卡号有效")
    for cell, what, shown in (("A13", "银行卡号", "4.11111111111111E+15"), ("A15", "银行卡号", "6.22202123456789E+18"),
                              ("C15", "身份证号", "1.1010519491231E+17")):
        assert ws[cell].value == "#VALUE!", log
        assert f"{what}以数字形式输入（读到的是 {shown}）" in said[cell] and f"请把{what}作为文本输入" in said[cell]
    rows = [(ws.cell(r, 3).value, ws.cell(r, 4).value) for r in range(1, 10)]
    assert rows[:3] == [("code", 0), ("msg", "success"), ("idcard", "11010519491231002X")]
    assert rows[-2:] == [("birth", "19491231"), ("gender", "女")] and ("county", "朝阳区") in rows
    assert [(ws.cell(r, 3).value, ws.cell(r, 4).value) for r in (12, 13)] == [("code", 1), ("msg", "校验码不正确")]


@pytest.mark.parametrize("row, plain_bytes", [(1, 16062), (2, 16063), (3, 18000)])
def test_a_cipher_too_long_for_its_cell_is_refused(evaluated, row, plain_bytes):
    """The longest text whose cipher fits in a cell round-trips; one byte more is refused
    with the sizes (nothing cut short is ever written)."""
    ws, log, said, _ = evaluated
    cipher = ws[f"I{row}"].value
    if plain_bytes <= 16062:
        assert len(cipher) == 32767 and ws[f"J{row}"].value == ws[f"H{row}"].value, log
        return
    assert cipher == "#VALUE!", log
    assert said[f"I{row}"] == (f"vt_Encrypt：要加密的文字有 {plain_bytes} 字节（UTF-8），密文会有 {643 + 2 * plain_bytes} 个字符，"
                               "一个单元格最多放 32767 个字符，放不下的密文会被截断、再也解不开：一次最多加密 16062 字节"
                               "（约 5354 个汉字）的文字，请把文字分成几段，分别加密")


def test_full_width_card_digits_and_relative_media_paths(evaluated):
    ws, log, said, tmp = evaluated
    assert (ws["A19"].value, ws["A20"].value) == (True, "卡号有效"), log
    assert (ws["A21"].value, ws["A22"].value) == (False, "卡号开头应为62/4/5/9")
    assert ws["K1"].value == f"ffmpeg.exe -y -i {tmp}/song.mp3 -c:a pcm_s16le {tmp}/clip.wav", log
    assert ws["K2"].value == f"ffmpeg.exe -y -i {tmp}/song.mp3 -c:a aac -b:a 256k {tmp}/out/clip.m4a"
    assert ws["K3"].value == f"ffmpeg.exe -y -i {tmp}/song.mp3 -c:a pcm_s16le {tmp}/kept.wav"
