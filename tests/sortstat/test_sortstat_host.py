"""The published sort and min/max formulas, evaluated by the host runner on a workbook."""
import openpyxl
from hostrun import run_host


def test_formulas_run_in_the_host(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Main"
    rows = [["乙", 2, 10], ["甲", 5, None], ["乙", 7, 30], [3, 1, 10], ["乙", 2, 10]]
    for i, r in enumerate(rows, start=1):
        for j, v in enumerate(r, start=1):
            ws.cell(i, j, v)
    formulas = {
        "E1": "=vSort(A1:C5, 1, TRUE, 2, FALSE)",
        "E7": "=vSortN(A1:C5, 1, 1, 3)",
        "E11": "=vUnique(A1:C5)",
        "E17": "=vUnique(A1:C5, FALSE, TRUE)",
        "I1": '=vMinIfs(B1:B5, A1:A5, "乙")',
        "I2": '=vMaxIfs(B1:B5, A1:A5, "乙", C1:C5, "<>30")',
        "I3": '=vMaxIfs(B1:B5, B1:B5, ">=5")',
        "I4": '=vMinIfs(B1:B5, A1:A4, "乙")',
        "I5": '=vMinIfs(B1:B5, A1:A5, "丙")',
        # a blank or a text under a comparison sign does not match: the other rows decide
        "I6": '=vMaxIfs(B1:B5, C1:C5, ">=10")',
        "I7": '=vMaxIfs(B1:B5, A1:A5, ">0")',
        "I8": '=vMinIfs(B1:B5, A1:A5, "乙", C1:C5, "<20")',
        "I9": '=vMinIfs(B1:C5, B1:C5, ">5")',  # a block is read row by row
    }
    for cell, text in formulas.items():
        ws[cell] = text
    proc, out = run_host(wb, tmp_path)
    got = openpyxl.load_workbook(out)["Main"]

    def block(top, height, left="E"):
        c0 = ord(left) - ord("A") + 1
        return [[got.cell(top + i, c0 + j).value for j in range(3)] for i in range(height)]

    # numbers before texts; ties on column 1 ordered by column 2 descending
    assert block(1, 5) == [[3, 1, 10], ["乙", 7, 30], ["乙", 2, 10], ["乙", 2, 10], ["甲", 5, None]]
    # top 1 by column 3 plus the rows right after it that tie on column 3
    assert block(7, 4) == [["乙", 2, 10], [3, 1, 10], ["乙", 2, 10], [None, None, None]]
    assert block(11, 5) == [["乙", 2, 10], ["甲", 5, None], ["乙", 7, 30], [3, 1, 10], [None, None, None]]
    assert block(17, 4) == [["甲", 5, None], ["乙", 7, 30], [3, 1, 10], [None, None, None]]
    assert [got[f"I{i}"].value for i in range(1, 10)] == [2, 2, 7, "#VALUE!", 0, 7, 1, 2, 7]
    assert "Error evaluating MINIFS function: #VALUE 错误: 范围和所有条件范围必须是相同大小" in proc.stdout
