"""Record how LibreOffice Calc writes numbers in its general form, for the number-text
tests: tests/convert/calc_general.tsv, one line per value, "repr(value)<TAB>text".

    python3 scripts/calc-general-table.py

Needs LibreOffice Calc (Debian: apt-get install --no-install-recommends
libreoffice-calc-nogui). Each value is a number cell of a flat spreadsheet document;
Calc computes =TEXT(cell; "General") for it and the sheet is exported as CSV. The table
is regenerated whole; the tests read it and never start Calc themselves.
"""
import csv
import os
import random
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "convert", "calc_general.tsv")


def values():
    fixed = [
        0.1 + 0.7, 1 / 3, 2 / 3, 1.234567890123457e17, 1e21, 1e15, 1e14, 999999999999999.0, 999999999999999.4,
        999999999999999.6, 123456789012345.6, 12345678901234.56, 9.99999999999999e14, 9.999999999999999e14,
        5.0, -5.0, 0.5, -0.5, 0.1, 0.2 + 0.1, 1.0000000000000002, 2.675, 1.005, 1e-4, 1.5e-4, 9.99e-5, 1e-5,
        1.2345e-5, 1e-9, 1e-10, 1.23456789e-10, 1e-15, 1e-100, 1e-300, 5e-324, 1.7976931348623157e308, 1e300,
        -1e300, 12345678901234567890.0, 0.000123456789012345678, 123456.789, 3.14159265358979, 100.0, 1e5,
        1e10, 123456789.0, 1234567890123.0, 45678.25, -0.000012345, 0.001, 0.01, 0.0999999999999999999,
        0.9999999999999999, 99.99999999999999, 1e16, 1.5e16, 2 ** 53, 2.0 ** 63, 1e-16, 7.0e-5, 0.00009999999999999999,
        123.456e-7, 1e22, 1e99, 1e100, 1.5e-99, 0.000001, 0.0000001, 0.00000001,
    ]
    rnd = random.Random(20261212)
    drawn = []
    for _ in range(120):
        exp = rnd.randrange(-22, 23)
        drawn.append(round(rnd.uniform(-10, 10), rnd.randrange(1, 17)) * 10.0 ** exp)
    for _ in range(40):
        drawn.append(rnd.randrange(-10 ** 17, 10 ** 17) / 10 ** rnd.randrange(0, 18))
    seen, out = set(), []
    for v in fixed + drawn:
        v = float(v)
        if v not in seen:
            seen.add(v)
            out.append(v)
    return out


def document(nums):
    rows = []
    for i, v in enumerate(nums, 1):
        formula = quoteattr(f'of:=TEXT([.A{i}];"General")')
        rows.append(f'<table:table-row><table:table-cell office:value-type="float" office:value="{v!r}"/>'
                    f"<table:table-cell table:formula={formula}/></table:table-row>")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            '<office:body><office:spreadsheet><table:table table:name="S">'
            + "".join(rows) + "</table:table></office:spreadsheet></office:body></office:document>\n")


def main():
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if not soffice:
        sys.exit("LibreOffice Calc is not installed (apt-get install --no-install-recommends libreoffice-calc-nogui)")
    nums = values()
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "general.fods")
        with open(src, "w", encoding="utf-8") as f:
            f.write(document(nums))
        profile = "file://" + os.path.join(tmp, "profile")
        subprocess.run([soffice, f"-env:UserInstallation={profile}", "--headless", "--convert-to", "csv",
                        "--outdir", tmp, src], check=True, capture_output=True, timeout=300)
        with open(os.path.join(tmp, "general.csv"), encoding="utf-8", newline="") as f:
            texts = [row[1] for row in csv.reader(f)]
    if len(texts) != len(nums):
        sys.exit(f"Calc gave {len(texts)} rows for {len(nums)} values")
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("# repr(value)\tLibreOffice Calc's TEXT(value; \"General\") -- scripts/calc-general-table.py\n")
        for v, t in zip(nums, texts):
            f.write(f"{v!r}\t{t}\n")
    print(f"{len(nums)} values written to {os.path.relpath(OUT, ROOT)}")


if __name__ == "__main__":
    main()
