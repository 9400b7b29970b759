"""Whole columns as the runner passes them, through the real runner and the repository's
entry script: the whole columns that a function pairs cell by cell (the ranges of
vMinIfs and vMaxIfs, vXLookup's lookup and result ranges, vFillKNN's two series) reach
it cut to the same rows, however much each one holds, as the columns of one size they
are; a whole column beside a range of another size as written (A1:A3 beside Z:Z) is
refused naming both, whatever the cells hold; a lone whole column is cut to what it
holds; a whole column waits for the formulas inside it, its rows past those it holds
too. Whole rows are cut and paired as whole columns are."""
import openpyxl
import pytest

from hostrun import column_cells, problems, run_host, sheets_book

# A: 5, 2, 9; B: x, y, x; C: three ones; D: five keys; E: five names beside two results in
# F; K: what Y's formula sorts; Q, R: a series of five and one of three to fill; Z: nothing
COLUMNS = {"A": [5, 2, 9], "B": ["x", "y", "x"], "C": [1, 1, 1], "D": ["k", "m", "k", "k", "k"],
           "E": ["甲", "乙", "丙", "丁", "戊"], "F": [10, 20], "K": ["x", "q", "x"], "Q": [1, 2, 3, 4, 5],
           "R": [10, 20, 30]}
# Y1's formula spills q, x, x down column Y, which G8 reads whole; W10's formula gives "x"
# beside V10's 42, far below what the other columns hold, which H1 finds
OTHER_CELLS = {"Y1": "=vSort(K1:K3, 1)", "W10": '=vLower("X")', "V10": 42}


def _apart(first, second):
    """The reason of two ranges of different sizes, each "name（reference，n 个单元格）"."""
    return f"参数 {first}和参数 {second}大小不同：请把两个区域选成一样大"


# cell -> (formula, the value the copy shows, a part of its reason or None)
CASES = {
    # whole columns of one size: Z holds nothing, so no row matches
    "G1": ('=vMinIfs(A:A,B:B,"x",Z:Z,"x")', 0, None),
    "G2": ('=vMaxIfs(A:A,B:B,"x",Z:Z,"x")', 0, None),
    "G3": ('=vMinIfs(A:A,B:B,"x",Z:Z,"")', 5, None),  # "" picks Z's empty cells
    # D holds five rows, A three: the rows past A's are empty values, passed over
    "G4": ('=vMaxIfs(A:A,D:D,"k")', 9, None),
    # sizes as written: a range of three beside a whole column, whatever the column holds
    "G5": ('=vMinIfs(A1:A3,B1:B3,"x",Z:Z,"x")', "#VALUE!",
           "vMinIfs 得到 #VALUE!：" + _apart("excel_range（A1:A3，3 个单元格）", "criteria_range2（Z:Z，1048576 个单元格）")),
    "G6": ('=vMaxIfs(A1:A3,B1:B3,"x",C:C,">0")', "#VALUE!",
           _apart("excel_range（A1:A3，3 个单元格）", "criteria_range2（C:C，1048576 个单元格）")),
    "G7": ('=vMaxIfs(A2:A1048576,B:B,"x")', "#VALUE!",
           _apart("excel_range（A2:A1048576，1048575 个单元格）", "criteria_range1（B:B，1048576 个单元格）")),
    # an argument left out is said before the sizes: the function is not called either way
    "G14": ('=vMinIfs(A1:A3,Z:Z,"x",,">2")', "#VALUE!", "vMinIfs 没有运行：公式没有给出参数 criteria_range2"),
    # so is a criterion left out at the end, as beside ranges of three
    "G15": ('=vMinIfs(A:A,B:B,"x",Z1)', "#VALUE!", "vMinIfs 得到 #VALUE!：参数 criteria_range2（Z1）后面缺少条件 criterion2"),
    "G16": ('=vMaxIfs(A:A,B:B,"x",C:C,">0",D1:D2)', "#VALUE!", "参数 criteria_range3（D1:D2）后面缺少条件 criterion3"),
    # a range of one empty cell beside an empty criterion cell is one cell as written
    "G17": ('=vMinIfs(A:A,B:B,"x",Z1,Z2)', "#VALUE!",
            _apart("excel_range（A:A，1048576 个单元格）", "criteria_range2（Z1，1 个单元格）")),
    # Y is filled by the spill of Y1's formula, which this one waits for
    "G8": ('=vMinIfs(A:A,B:B,"x",Y:Y,"x")', 9, None),
    # blocks of whole columns, cut alike, are paired row by row
    "G9": ('=vMinIfs(A:B,C:D,">0")', 2, None),
    # a lookup over whole columns: the result column holds fewer rows than the lookup column
    "G10": ('=vXLookup("乙",E:E,F:F)', 20, None),
    "G11": ('=vXLookup("乙",E1:E5,F:F)', "#N/A",
            "vXLookup 得到 #N/A：" + _apart("lookup_range（E1:E5，5 个单元格）",
                                           "result_range（F:F，1048576 个单元格）")),
    # a lookup over whole columns, walked before the formula that fills its lookup column
    "H1": ('=vXLookup("x",W:W,V:V)', 42, None),
    # a lone whole column: what it holds, no empty cells after them
    "G12": ('=vJoin("、",TRUE,D:D)', "k、m、k、k、k", None),
    "G13": ('=vJoin("、",TRUE,Z:Z)', None, None),
}
# whole rows, on a sheet R whose row 1 holds 5, 2, 9 and row 2 x, y, x, as whole columns
ROW_CASES = {
    "A5": ('=vMinIfs(1:1,2:2,"x",3:3,"x")', 0, None),
    "A6": ('=vMaxIfs(1:1,2:2,"x")', 9, None),
    "A7": ('=vJoin("、",FALSE,2:2)', "x、y、x", None),  # no empty cells after what the row holds
    "A8": ('=vMinIfs(A1:C1,2:2,"x")', "#VALUE!",
           _apart("excel_range（A1:C1，3 个单元格）", "criteria_range1（2:2，16384 个单元格）")),
}
# the two series filled by their nearest neighbours: R's rows 4 and 5 (empty) take R3's 30
FILLED = {"I1": ("=vFillKNN(Q:Q,R:R,1)", [10, 20, 30, 30, 30])}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("whole")
    formulas = {coord: formula for coord, (formula, *_) in {**CASES, **FILLED}.items()}
    wb = sheets_book({"S": {**column_cells(COLUMNS), **formulas, **OTHER_CELLS}})
    # a sheet whose column Z holds, far below what the others hold, a formula the
    # spreadsheet computes and the book lacks a value for: a whole column over it is not known
    other = wb.create_sheet("U")
    for col in "AB":
        for r, v in enumerate(COLUMNS[col], start=1):
            other[f"{col}{r}"] = v
    other["Z10"] = "=SUM(1,2)"
    other["J1"] = '=vMinIfs(A:A,B:B,"x",Z:Z,"x")'
    rows = wb.create_sheet("R")
    for r, col in enumerate("AB", start=1):
        for c, v in enumerate(COLUMNS[col], start=1):
            rows.cell(r, c, v)
    for coord, (formula, *_) in ROW_CASES.items():
        rows[coord] = formula
    proc, out = run_host(wb, folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, openpyxl.load_workbook(out)


@pytest.mark.parametrize("sheet, coord", [("S", c) for c in CASES] + [("R", c) for c in ROW_CASES])
def test_whole_columns_are_paired_as_written(run, sheet, coord):
    proc, got = run
    formula, value, reason = (CASES if sheet == "S" else ROW_CASES)[coord]
    said = problems(proc)
    assert got[sheet][coord].value == value, (formula, got[sheet][coord].value, said.get(coord))
    if reason is None:
        assert coord not in said, said[coord]
    else:
        assert reason in said[coord], said[coord]


def test_a_series_filled_over_whole_columns_and_a_whole_column_not_known(run):
    proc, got = run
    ws = got["S"]
    for coord, (formula, column) in FILLED.items():
        top, col = int(coord[1:]), coord[0]
        assert [ws[f"{col}{top + i}"].value for i in range(len(column) + 1)] == column + [None], formula
    said = problems(proc)
    assert got["U"]["J1"].value == '=vMinIfs(A:A,B:B,"x",Z:Z,"x")'  # not computed: its formula stays
    assert "参数 criteria_range2 的区域 Z:Z 中，单元格 U!Z10" in said["J1"], said["J1"]
