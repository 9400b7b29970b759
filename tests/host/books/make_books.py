"""Make the books of this folder as LibreOffice Calc saves them: each is written here with
openpyxl, opened by LibreOffice (headless), computed and saved again as .xlsx. A book a
spreadsheet has saved holds the values of the formulas it could compute (the add-in's are
#NAME? to it), no mark asking for a full recalculation, and its own spellings (function
names in lower case, FALSE() for FALSE).

    python tests/host/books/make_books.py [NAME ...]   (needs soffice on the search path)

The books are kept in the repository: the tests read them and never need LibreOffice."""
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl
from openpyxl.worksheet.formula import ArrayFormula

HERE = os.path.dirname(os.path.abspath(__file__))
TO = "to@test.example"

# book name -> {sheet: {cell: value, formula, or ("array", block, formula)}}, sheets in order
BOOKS = {
    # formulas left to the spreadsheet (an ordinary one of a lookup, an old-style array
    # formula over a block, one around a published call), and readers before and after them
    "stored": {
        "R": {"A1": "=vUpper(S!F2)", "A2": '=vLower("Q"&S!H2)', "A3": '=vt_LLM("客户："&S!D6,,,FALSE,)'},
        "S": {"A10": "王五", "A11": "张三", "A12": "李四",
              "B1": '=vUpper("x"&D6)', "C1": '=vJoin("、",TRUE,F1:F3)',
              "D5": '=IFERROR(INDEX(A10:A12,MATCH("张三",A10:A12,0)),"")',
              "F1": ("array", "F1:F3", "=A10:A12"), "H1": '=IFERROR(vUpper(A10),"")',
              "J1": "=vUpper(D5)", "J2": '=vJoin("+",TRUE,F4:F6)'},
    },
    # a list asked of the model and split down column B, the question reading a cell far
    # below the list; a mail of the list's second item
    "list": {"S": {"A1": '=vt_LLM("[列表]"&B9,,,FALSE,)', "B1": '=vSplit(A1,"，")',
                   "C2": f'=vt_Mail("主题："&B2,"正文","{TO}")'}},
    # two lists asked of the model, each reading below the other, the count in a typed cell
    "counts": {"S": {"A2": '=vt_LLMGen("[两条]"&C6,K1,FALSE,)', "C1": '=vt_LLMGen("[h]"&A3,K1,FALSE,)', "K1": 2}},
    # lists the time-out stops: one of three rows, one of nine whose fourth row is typed
    "blocks": {"S": {"A1": '=vt_LLMGen("[慢]",3,FALSE,)', "D1": '=vt_LLMGen("[慢]",9,FALSE,)', "D4": "手填",
                     "F1": "=vUpper(A3)", "F2": '=vLower("Q"&A9)', "F3": '=vLower("Q"&D6)', "F4": "=vUpper(D3)"}},
}


def _relative(path):
    """The book of names written with relative parts that test_run_names.py writes with
    openpyxl (LibreOffice keeps such names relative to A1, as the spreadsheet does)."""
    sys.path[:0] = [os.path.dirname(HERE), os.path.dirname(os.path.dirname(HERE))]
    from test_run_names import _openpyxl_book
    _openpyxl_book(path)


BOOKS["relative"] = _relative  # (a book its test writes itself: made by that test's own writer)


def written(path, sheets):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, cells in sheets.items():
        ws = wb.create_sheet(name)
        for coord, value in cells.items():
            ws[coord] = ArrayFormula(value[1], value[2]) if isinstance(value, tuple) else value
    wb.save(path)


def main():
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None:
        sys.exit("soffice not found: install LibreOffice Calc (apt-get install libreoffice-calc)")
    with tempfile.TemporaryDirectory() as work:
        profile = os.path.join(work, "profile")  # (a profile of its own: no desktop's settings)
        for name in sys.argv[1:] or BOOKS:
            sheets = BOOKS[name]
            source = os.path.join(work, f"{name}.xlsx")
            written(source, sheets) if isinstance(sheets, dict) else sheets(source)
            out = os.path.join(work, "out")
            subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--calc",
                            "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out, source],
                           check=True, timeout=300, capture_output=True)
            shutil.copyfile(os.path.join(out, f"{name}.xlsx"), os.path.join(HERE, f"{name}_by_libreoffice.xlsx"))
            print(f"{name}_by_libreoffice.xlsx")


if __name__ == "__main__":
    main()
