"""What the user's book holds and where it lies, through the installed runner: a comment of
the user's own on a formula cell stays in the copy, the runner's note below it (a note an
earlier run wrote is replaced); a path written without a folder in vt_Convert_Media is
beside the book, wherever --out puts the copy; a book saved with a password to open it is
refused as one, naming the password, and a compound file that is no such book as before."""
import os
import struct
import subprocess

import openpyxl
import pytest
from openpyxl.comments import Comment

from hostrun import host_command, host_env, run_host

# cell -> (its formula or value, the author and text of its comment in the book (None:
# none), the lines its comment in the copy has, in order)
NOTES = {
    "computed": ("=vUpper(A1)", ("张三", "请核对大小写"), ["请核对大小写", "公式：=vUpper(A1)"]),
    "an error": ('=vRegexExtract("abc","[a-")', ("张三", "正则待定"), ["正则待定", "公式：", "错误："]),
    "left alone": ('=IFERROR(vUpper(A1),"")', ("张三", "外面有 IFERROR"), ["外面有 IFERROR", "未计算"]),
    "no comment": ("=vLower(A1)", None, ["公式：=vLower(A1)"]),
    "an earlier run's note": ("=vStrip(A1)", ("vantorhost", "公式：=vStrip(A9)"), ["公式：=vStrip(A1)"]),
    "a plain cell": ("abc", ("张三", "原样保留"), ["原样保留"]),
}


@pytest.fixture(scope="module")
def notes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("notes")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    ws["A1"] = "Abc "
    for r, (value, own, _) in enumerate(NOTES.values(), 2):
        ws[f"B{r}"] = value
        if own is not None:
            ws[f"B{r}"].comment = Comment(own[1], own[0])
    proc, out = run_host(wb, folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return openpyxl.load_workbook(out)["S"]


@pytest.mark.parametrize("case", NOTES)
def test_the_users_comment_stays_with_the_runners_note_below(notes, case):
    r = list(NOTES).index(case) + 2
    _, own, lines = NOTES[case]
    comment = notes[f"B{r}"].comment
    text = comment.text
    at = [text.find(line) for line in lines]
    assert -1 not in at and at == sorted(at), text
    if case == "an earlier run's note":
        assert "A9" not in text, text
    assert comment.author == (own[0] if own is not None else "vantorhost")


@pytest.mark.parametrize("out", ["outdir/book.xlsx", "data/book.out.xlsx"])
def test_a_path_without_a_folder_is_beside_the_book(tmp_path, out):
    data = tmp_path / "data"
    data.mkdir()
    (data / "song.mp3").write_bytes(b"")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    ws["A1"] = '=vt_Convert_Media("song.mp3","out/song.wav")'
    ws["A2"] = f'=vt_Convert_Media("{data}/song.mp3","{tmp_path}/song.wav")'  # given whole: as it is
    wb.save(data / "book.xlsx")
    proc = subprocess.run(host_command(str(data / "book.xlsx"), "--out", str(tmp_path / out)), capture_output=True,
                          text=True, env=host_env(), cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    cells = openpyxl.load_workbook(tmp_path / out)["S"]
    assert cells["A1"].value == f"ffmpeg.exe -y -i {data}/song.mp3 -c:a pcm_s16le {data}/out/song.wav"
    assert cells["A2"].value == f"ffmpeg.exe -y -i {data}/song.mp3 -c:a pcm_s16le {tmp_path}/song.wav"


def _compound_file(streams):
    """A compound file (the container of an encrypted workbook and of the old .xls) whose
    root holds the streams {name: 4096 bytes}, each in eight sectors of its own."""
    end, free, fat_sector, no_stream = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF
    header = (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(16)
              + struct.pack("<HHHHH6sIIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, bytes(6), 0, 1, 1, 0, 4096, end, 0, end, 0, 0)
              + struct.pack("<108I", *[free] * 108))
    fat = [fat_sector, end]
    entries = []

    def entry(name, kind, left, right, child, start, size):
        encoded = (name + "\0").encode("utf-16-le")
        return (encoded.ljust(64, b"\0") + struct.pack("<HBBIII", len(encoded), kind, 1, left, right, child)
                + bytes(16) + bytes(4) + bytes(16) + struct.pack("<IQ", start, size))

    names = list(streams)
    entries.append(entry("Root Entry", 5, no_stream, no_stream, 1 if names else no_stream, end, 0))
    body = b""
    for i, name in enumerate(names):
        start = 2 + 8 * i
        fat += list(range(start + 1, start + 8)) + [end]
        entries.append(entry(name, 2, no_stream, i + 2 if i + 1 < len(names) else no_stream, no_stream, start,
                             len(streams[name])))
        body += streams[name].ljust(4096, b"\0")
    while len(entries) % 4:
        entries.append(bytes(128))
    fat += [free] * (128 - len(fat))
    return header + struct.pack("<128I", *fat) + b"".join(entries) + body


@pytest.mark.parametrize("streams, says", [
    ({"EncryptionInfo": b"\x04\x00\x04\x00\x40\x00\x00\x00", "EncryptedPackage": b"\x10" * 64},
     "它设有打开密码（文件已加密），运行器无法读取"),
    ({"Workbook": b"\x09\x08" + bytes(62)}, "它已损坏或不是 Excel 工作簿（.xlsx）"),  # an old .xls: no password
])
def test_a_book_with_a_password_is_named_so(tmp_path, streams, says):
    (tmp_path / "账本.xlsx").write_bytes(_compound_file(streams))
    proc = subprocess.run(host_command("账本.xlsx"), capture_output=True, text=True, env=host_env(),
                          cwd=str(tmp_path), timeout=300)
    assert proc.returncode == 2
    lines = [ln for ln in proc.stderr.splitlines() if "APPDATA" not in ln]
    assert len(lines) == 1 and lines[0].startswith(f"vantorhost：无法打开工作簿 账本.xlsx：{says}"), proc.stderr
    assert ("清空密码" in lines[0]) == ("密码" in says)
    assert not os.path.exists(tmp_path / "账本.out.xlsx")
