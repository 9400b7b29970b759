"""A range of keys in vXLookup through the runner, as the spreadsheet's lookup takes one:
each key is looked up and the answers fill the keys' rows and columns from the formula's
cell; a formula that reads those cells waits for them (the published block holds them)."""
import openpyxl

from hostrun import column_cells, problems, run_host, sheets_book

# E: names, F: their numerals; J, K: keys (丁 is no name)
COLUMNS = {"E": ["甲", "乙", "丙"], "F": ["一", "二", "三"], "J": ["乙", "丙", "甲", "丁"], "K": ["丙", "丁"]}
# cell -> (formula, the cells its answer fills from there, row by row, or None; a part of its reason or None)
CASES = {
    "M1": ("=vXLookup(J1:J3, E1:E3, F1:F3)", [["二"], ["三"], ["一"]], None),
    "M5": ('=vXLookup(J3:K3, E1:E3, F1:F3, "无")', [["一", "无"]], None),
    "M7": ('=vXLookup(J3:K4, E1:E3, F1:F3, "无")', [["一", "无"], ["无", "无"]], None),
    # a whole column of keys: as many answers as it holds keys
    "P1": ('=vXLookup(J:J, E:E, F:F, "无")', [["二"], ["三"], ["一"], ["无"]], None),
    # a key not found without a missing value: its place stays empty, the others answer
    "R1": ("=vXLookup(J3:J4, E1:E3, F1:F3)", [["一"], [None]], None),
    # a block of missing values cannot stand in the one place of each key
    "S1": ("=vXLookup(J1:J2, E1:E3, F1:F3, E1:E2)", [["#N/A"]],
           "vXLookup 得到 #N/A：参数 search_key（J1:J2）是 2 个单元格，每个找不到的值都要换成参数 missing_value"),
    # keys need not be as many as the names: a result range of another size than the names
    # is what is wrong, as with one key
    "U1": ("=vXLookup(J1:J2, E1:E3, F2)", [["#N/A"], ["#N/A"]],
           "参数 lookup_range（E1:E3，3 个单元格）和参数 result_range（F2，1 个单元格）大小不同"),
    "V1": ("=vXLookup(J1:J2, E1:E3, F1:F2)", [["#N/A"], ["#N/A"]],
           "参数 lookup_range（E1:E3，3 个单元格）和参数 result_range（F1:F2，2 个单元格）大小不同"),
}
# read before the lookups in the walk (row 1 comes first): each waits for the cells it reads
READERS = {"A1": ('=vJoin("、", TRUE, M1:M3)', "二、三、一"), "B1": ('=vJoin("、", TRUE, M7:N8)', "一、无、无、无"),
           "C1": ("=vUpper(P4)", "无")}


def test_a_range_of_keys_answers_each_key_in_its_place(tmp_path):
    formulas = {cell: formula for cell, (formula, *_) in {**CASES, **READERS}.items()}
    proc, out = run_host(sheets_book({"S": {**column_cells(COLUMNS), **formulas}}), tmp_path)
    got, said = openpyxl.load_workbook(out)["S"], problems(proc)
    for cell, (formula, block, reason) in CASES.items():
        top = got[cell]
        cells = [[got.cell(top.row + i, top.column + j).value for j in range(len(row))] for i, row in enumerate(block)]
        assert cells == block, (formula, cells, said.get(cell))
        assert (reason is None and cell not in said) or reason in said.get(cell, ""), (formula, said.get(cell))
    for cell, (formula, value) in READERS.items():
        assert got[cell].value == value, (formula, got[cell].value, said.get(cell))
