"""The published sort and min/max formulas, evaluated by the host runner on a workbook."""
import openpyxl
from hostrun import run_host


def book(title, rows, formulas):
    """A workbook of one sheet: `rows` from A1 on, and `formulas` ({cell: text})."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = title
    for i, r in enumerate(rows, start=1):
        for j, v in enumerate(r, start=1):
            ws.cell(i, j, v)
    for cell, text in formulas.items():
        ws[cell] = text
    return wb


def test_formulas_run_in_the_host(tmp_path):
    rows = [["乙", 2, 10], ["甲", 5, None], ["乙", 7, 30], [3, 1, 10], ["乙", 2, 10]]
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
    proc, out = run_host(book("Main", rows, formulas), tmp_path)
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


def test_a_header_row_in_a_range_is_passed_over_and_a_bad_criterion_named(tmp_path):
    """A criteria range picked with its header row: the header's text does not pass the
    comparison, so the formula answers over the data rows. A criterion that is no number
    after its sign: the printed line says which argument, and what to change."""
    from hostrun import problems
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in [["阶段", "广告费", "人数"], ["曝光", 100, 1000], ["点击", 50, 300]]:
        ws.append(r)
    ws["E1"] = '=vMinIfs(B1:B3, C1:C3, ">200")'
    ws["E2"] = '=vMaxIfs(B2:B3, C2:C3, ">广告费")'
    proc, out = run_host(wb, tmp_path)
    said = problems(proc)
    assert "E1" not in said and openpyxl.load_workbook(out).active["E1"].value == 50
    assert said["E2"] == ("vMaxIfs 得到 #VALUE!：参数 criterion1 的条件 '>广告费' "
                          "中比较符号后面不是数字：请写成 >500、<=10、<>0 这样的形式，或去掉符号按文本相等比较")


def test_error_values_and_missing_criteria_through_the_runner(tmp_path):
    """A whole column holding an error value: the formula whose matching rows meet it gives
    that error value, with a reason naming its position; a criteria range without its
    criterion and ranges of other sizes give #VALUE! with a reason naming both ranges;
    the same columns read again by later formulas (kept as typed columns) answer alike."""
    from hostrun import problems
    rows = [["办公用品", "北京仓", 120.0, 3], ["其他", "上海仓", "#DIV/0!", 2], ["办公用品", "上海仓", 80.0, 5],
            ["其他", "北京仓", 40.0, 1]]
    formulas = {
        "F1": '=vMaxIfs(采购!C:C, 采购!A:A, "其他")',
        "F2": '=vMaxIfs(采购!C:C, 采购!A:A, "办公用品")',
        "F3": '=vMinIfs(C1:C4, A1:A4, "办公用品", B1:B4, "北京仓", D1:D4)',
        "F4": '=vMinIfs(C1:C4, A1:A3, "办公用品")',
        "F5": '=vMinIfs(C1:C4, A1:A4, "办公用品", B1:B4)',
        "F6": '=vMaxIfs(采购!C:C, 采购!A:A, "其他")',
    }
    proc, out = run_host(book("采购", rows, formulas), tmp_path)
    got = openpyxl.load_workbook(out)["采购"]
    assert [got[f"F{i}"].value for i in range(1, 7)] == ["#DIV/0!", 120, "#VALUE!", "#VALUE!", "#VALUE!", "#DIV/0!"]
    said = problems(proc)
    for cell in ("F1", "F6"):
        assert "参数 excel_range 的区域 采购!C:C 中，单元格 采购!C2 是错误值 #DIV/0!：请先改正 采购!C2" in said[cell]
    assert "参数 criteria_range3（D1:D4）后面缺少条件 criterion3" in said["F3"]
    assert "参数 criteria_range1（A1:A3）有 3 个单元格，参数 excel_range（C1:C4）有 4 个" in said["F4"]
    assert "参数 criteria_range2（B1:B4）后面缺少条件 criterion2" in said["F5"]
    for text in said.values():
        assert "instances of" not in text and "index out of range" not in text


def test_a_second_criterion_that_reads_false_counts_like_the_first(tmp_path):
    """0, FALSE, "" and an empty criterion cell as the second criterion pick their cells
    (the zeros, the FALSE cells, the empty cells), as they do as the first one: the
    formula's author gets the answer the criteria say, never the answer of the first pair
    alone, nor a criterion called missing that the formula gives."""
    rows = [["k", 5, 0, True, "x"], ["k", 3, 1, False, None], ["k", 8, 0, False, "y"], ["j", 1, 0, False, None]]
    pairs = {"0": "C1:C4, 0", "FALSE": "D1:D4, FALSE", '""': 'E1:E4, ""', "empty cell": "E1:E4, K1"}
    formulas = {}
    for i, (name, pair) in enumerate(pairs.items(), start=1):
        formulas[f"G{i}"] = f'=vMaxIfs(B1:B4, A1:A4, "k", {pair})'
        formulas[f"H{i}"] = f'=vMaxIfs(B1:B4, {pair}, A1:A4, "k")'
        formulas[f"I{i}"] = f'=vMinIfs(B1:B4, A1:A4, "k", {pair})'
        formulas[f"J{i}"] = f'=vMinIfs(B1:B4, {pair}, A1:A4, "k")'
    formulas["L1"] = '=vMinIfs(B1:B4, A1:A4, "k", A1:A4, "k", E1:E4, K1)'
    formulas["L2"] = '=vMaxIfs(B1:B4, A1:A4, "k", A1:A4, "k", E1:E4, K1)'
    proc, out = run_host(book("Main", rows, formulas), tmp_path)
    got = openpyxl.load_workbook(out)["Main"]
    for i, name in enumerate(pairs, start=1):
        second = [got[f"{c}{i}"].value for c in "GI"]
        first = [got[f"{c}{i}"].value for c in "HJ"]
        assert second == first, (name, second, first, proc.stdout[-2000:])
    # "" and an empty cell pick the empty cells (as "=" does), whichever pair they stand in
    assert [got[f"G{i}"].value for i in (1, 2, 3, 4)] == [8, 8, 3, 3]
    assert [got[f"I{i}"].value for i in (1, 2, 3, 4)] == [5, 3, 3, 3]
    # as the third criterion too, beside a second that every row passes
    assert got["L1"].value == 3 and got["L2"].value == 3, proc.stdout[-2000:]


# cell -> (formula, its value, the start of its reason or None): a criteria range of one
# empty cell (Z1) in a later pair is one empty cell, as in the first: compared, sized
# against the others, and its criterion missing when the formula leaves it out
EMPTY_RANGE = {
    "E1": ('=vMinIfs(A1,B1,"x",Z1,"x")', 0, None),
    "E2": ('=vMaxIfs(A1,B1,"x",Z1,"x")', 0, None),
    "E3": ('=vMinIfs(A1,B1,"x",Z1,"")', 5, None),
    "E4": ('=vMaxIfs(A1:A3,B1:B3,"x",Z1:Z3,"")', 9, None),
    "E5": ('=vMinIfs(A1:A3,B1:B3,"x",Z1,"x")', "#VALUE!", "参数 criteria_range2（Z1）有 1 个单元格，参数 excel_range（A1:A3）有 3 个"),
    "E6": ('=vMaxIfs(A1:A3,A1:A3,">5",Z1,"x")', "#VALUE!", "参数 criteria_range2（Z1）有 1 个单元格，参数 excel_range（A1:A3）有 3 个"),
    "E7": ('=vMinIfs(A1:A3,B1:B3,"x",A1:A3,">1",Z1,"x")', "#VALUE!",
           "参数 criteria_range3（Z1）有 1 个单元格，参数 excel_range（A1:A3）有 3 个"),
    "E8": ('=vMinIfs(A1:A3,B1:B3,"x",Z1)', "#VALUE!", "参数 criteria_range2（Z1）后面缺少条件 criterion2"),
    "E9": ('=vMaxIfs(A1:A3,B1:B3,"x",A1:A3,">1",Z1)', "#VALUE!", "参数 criteria_range3（Z1）后面缺少条件 criterion3"),
    # beside an empty criterion cell too (the host passes both as nothing): sized, and
    # compared where it is of the size (the empty criterion picks the empty cell)
    "E10": ('=vMinIfs(A1:A3,B1:B3,"x",Z1,Z2)', "#VALUE!", "参数 criteria_range2（Z1）有 1 个单元格，参数 excel_range（A1:A3）有 3 个"),
    "E11": ('=vMaxIfs(A1:A3,B1:B3,"x",A1:A3,">1",Z1,Z2)', "#VALUE!",
            "参数 criteria_range3（Z1）有 1 个单元格，参数 excel_range（A1:A3）有 3 个"),
    "E12": ('=vMinIfs(A1,B1,"x",Z1,Z2)', 5, None),
    "E13": ('=vMaxIfs(A1,B1,"x",Z1,A2)', 0, None),
    # a criterion left out is said before the size of its range, filled or not
    "E14": ('=vMinIfs(A1:A3,B1:B3,"x",A1:A2)', "#VALUE!", "参数 criteria_range2（A1:A2）后面缺少条件 criterion2"),
}


def test_a_later_criteria_range_of_one_empty_cell_is_that_cell(tmp_path):
    from hostrun import problems
    rows = [[5, "x"], [2, "y"], [9, "x"]]
    proc, out = run_host(book("S", rows, {c: f for c, (f, _, _) in EMPTY_RANGE.items()}), tmp_path)
    got, said = openpyxl.load_workbook(out)["S"], problems(proc)
    for cell, (formula, value, reason) in EMPTY_RANGE.items():
        assert got[cell].value == value, (formula, got[cell].value, said.get(cell))
        assert (reason is None and cell not in said) or reason in said.get(cell, ""), (formula, said.get(cell))
