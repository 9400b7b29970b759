"""Running the host runner (`python -m vantorhost`) in tests as a user runs it: with the
installed stand-ins, from a folder outside the source tree.

scripts/test.sh installs the stand-ins and the add-in into a virtual environment
(scripts/install-host.sh VENV --package) and names its Python in VANTOR_HOST_PYTHON; the
runs then import only installed packages. Without that variable (a test folder run on its
own), the stand-ins are installed once per test session into a virtual environment of
the session, and the add-in comes from the source tree's in-place build.
"""
import atexit
import os
import shutil
import signal
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_session = {}


def _stops_at_their_defaults():
    """The runs that tests start get the stop signals at their defaults, as a run started
    from a terminal does, also when the suite itself was started with some ignored (a
    script's `cmd &` ignores Ctrl-C and Ctrl-\\, `nohup` SIGHUP): a signal ignored here would
    stay ignored in every program started from here, and a test that stops its run would
    wait for nothing. Such a signal is taken by a handler that does nothing instead: to this
    process it is ignored as before, and a program started from here begins with its
    default. (A test that starts its run with one ignored says so itself.)"""
    for signum in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                signal.signal(signum, _still_ignored)
        except ValueError:  # (not the main thread: the process's signals are set there)
            return


def _still_ignored(signum, frame):
    pass


_stops_at_their_defaults()


def host_python():
    """The Python whose environment holds the installed stand-ins (and, under
    scripts/test.sh, the installed add-in)."""
    given = os.environ.get("VANTOR_HOST_PYTHON")
    if given:
        return given
    if "python" not in _session:
        folder = tempfile.mkdtemp(prefix="vantor-host-")
        atexit.register(shutil.rmtree, folder, True)
        # mkdtemp makes the folder for its maker alone; the runs as another user (a folder
        # that root could write into anyway is checked as nobody) must enter the
        # environment too, as they enter the one scripts/test.sh makes under build/
        os.chmod(folder, 0o755)
        venv = os.path.join(folder, "venv")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-host.sh"), venv], check=True, timeout=600,
                       umask=0o022)
        _session["python"] = os.path.join(venv, "bin", "python")
    return _session["python"]


def host_env(env=None):
    """The environment of a run: `env` (default: this process's) with a search path that
    names only what is not installed (the source tree, for the add-in, when only the
    stand-ins are)."""
    run_env = dict(os.environ if env is None else env)
    run_env.pop("PYTHONPATH", None)
    if not os.environ.get("VANTOR_HOST_PYTHON"):
        run_env["PYTHONPATH"] = ROOT
    return run_env


def host_command(*args):
    """The command line of `python -m vantorhost ARGS`."""
    return [host_python(), "-m", "vantorhost", *args]


def run_host(workbook, folder, *options, env=None, timeout=300):
    """Save an openpyxl workbook into `folder` (or take the path of a workbook file there),
    evaluate it with the host runner and the installed entry script, and return (completed
    process, path of the evaluated copy)."""
    out = os.path.join(str(folder), "out.xlsx")
    if isinstance(workbook, (str, os.PathLike)):
        src = os.fspath(workbook)
    else:
        src = os.path.join(str(folder), "in.xlsx")
        workbook.save(src)
    proc = subprocess.run(host_command(src, "--out", out, *options), capture_output=True, text=True,
                          env=host_env(env), cwd=str(folder), timeout=timeout)
    assert os.path.exists(out), proc.stdout + proc.stderr
    return proc, out


def model_settings(folder, url, key="sk-test", model="m"):
    """The environment of a run whose settings file (in `folder`, as a user's APPDATA holds
    it) names the model service at `url`, with the search path a user's shell starts with."""
    import json
    appdata = os.path.join(str(folder), "appdata")
    os.makedirs(os.path.join(appdata, "xlOil"), exist_ok=True)
    with open(os.path.join(appdata, "xlOil", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"llm": {"LLM_URL": url, "LLM_KEY": key, "LLM_MODEL_NAME": model}}, f)
    return dict(os.environ, APPDATA=appdata, PATH="/usr/bin:/bin")


def book_saved_by(name, folder, program="libreoffice"):
    """A copy in `folder` of the book `name` that `program` saved (tests/host/books, made by
    its make_books.py), its path: a run's copy lands beside it."""
    path = os.path.join(str(folder), f"{name}_by_{program}.xlsx")
    shutil.copyfile(os.path.join(ROOT, "tests", "host", "books", f"{name}_by_{program}.xlsx"), path)
    return path


def sheets_book(sheets):
    """An openpyxl workbook of the sheets {name: {cell: value or formula}} in that order."""
    import openpyxl
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, cells in sheets.items():
        ws = wb.create_sheet(name)
        for coord, value in cells.items():
            ws[coord] = value
    return wb


def column_cells(columns):
    """{cell: value} of columns written from row 1 down ({"A": [5, 2, 9], …})."""
    return {f"{col}{r}": v for col, values in columns.items() for r, v in enumerate(values, start=1)}


def give_saved_values(path, sheet_no, values):
    """Store formulas' values in the workbook file `path` beside their formulas, as the
    spreadsheet program saves them: {coordinate: value} for the formula cells of sheet
    number `sheet_no` (a text, "" too, is saved as a text, a number as a number, an error
    value's text (#NAME?, …) as that error value). openpyxl saves none, and marks the book
    to be fully recomputed on opening, which the spreadsheet's save leaves out: the mark
    goes too (`as_saved_by_spreadsheet`)."""
    import re
    import zipfile
    from xml.sax.saxutils import escape
    name = f"xl/worksheets/sheet{sheet_no}.xml"
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    xml = parts[name].decode()
    errors = ("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A")
    for coord, value in values.items():
        kind = (' t="e"' if value in errors else ' t="str"') if isinstance(value, str) else ""
        shown = escape(value) if isinstance(value, str) else repr(value)
        xml, n = re.subn(rf'<c r="{coord}"><f([^>]*)>(.*?)</f><v\s*/?>(</v>)?',  # (an array formula's too)
                         lambda m: f'<c r="{coord}"{kind}><f{m.group(1)}>{m.group(2)}</f><v>{shown}</v>', xml)
        assert n == 1, coord
    parts[name] = xml.encode()
    _write_parts(path, _without_recalc_mark(parts))


def as_saved_by_spreadsheet(path, dynamic=False):
    """The workbook file `path` written by openpyxl without the mark that asks for its
    formulas to be fully recomputed on opening, as the spreadsheet program saves it (its
    values, an array formula's spill among them, are then the formulas' own); `path`.
    `dynamic`: every array formula is marked as a dynamic array, as the spreadsheet saves a
    formula whose answer spilled (without the mark it is one of the old kind, whose answer
    fills the block it was saved with)."""
    import zipfile
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    _write_parts(path, _dynamic_marks(_without_recalc_mark(parts)) if dynamic else _without_recalc_mark(parts))
    return path


_DYNAMIC_METADATA = (
    b'<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    b'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
    b'<metadataTypes count="1"><metadataType name="XLDAPR" minSupportedVersion="120000" copy="1" pasteAll="1" '
    b'pasteValues="1" merge="1" splitFirst="1" rowColShift="1" clearFormats="1" clearComments="1" assign="1" '
    b'coerce="1" cellMeta="1"/></metadataTypes><futureMetadata name="XLDAPR" count="1"><bk><extLst>'
    b'<ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}"><xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/>'
    b'</ext></extLst></bk></futureMetadata><cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata>'
    b'</metadata>')


def _dynamic_marks(parts):
    import re
    for name in [n for n in parts if n.startswith("xl/worksheets/sheet")]:
        parts[name] = re.sub(rb'<c ([^>]*?)(/?)>(?=<f t="array")', rb'<c \1 cm="1"\2>', parts[name])
    parts["xl/metadata.xml"] = _DYNAMIC_METADATA
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>", b'<Relationship Id="rIdDynamic" Target="metadata.xml" Type="http://schemas.'
        b'openxmlformats.org/officeDocument/2006/relationships/sheetMetadata"/></Relationships>')
    parts["[Content_Types].xml"] = parts["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/xl/metadata.xml" ContentType="application/vnd.openxmlformats-'
        b'officedocument.spreadsheetml.sheetMetadata+xml"/></Types>')
    return parts


def _without_recalc_mark(parts):
    import re
    parts["xl/workbook.xml"] = re.sub(rb'(<calcPr\b[^>]*?)\s+fullCalcOnLoad="[^"]*"', rb"\1", parts["xl/workbook.xml"])
    return parts


def _write_parts(path, parts):
    import zipfile
    with zipfile.ZipFile(path, "w") as z:
        for n, data in parts.items():
            z.writestr(n, data)


def installed_program(name, distribution=None):
    """The program `name` the set-up installs, found as the add-in finds it: on the search
    path, else in the scripts folder of this Python's environment (`.venv/bin`, which a
    stock search path does not name), else where the Python package `distribution`
    installed it; None when it is nowhere."""
    import sysconfig
    found = shutil.which(name)
    if found:
        return found
    places = [sysconfig.get_path("scripts"), os.path.dirname(os.path.abspath(host_python()))]
    if distribution:
        from importlib import metadata
        try:
            files = metadata.distribution(distribution).files or []
        except metadata.PackageNotFoundError:
            files = []
        places += [os.path.dirname(os.path.abspath(str(f.locate()))) for f in files if f.name == name]
    for place in places:
        found = shutil.which(name, path=place)
        if found:
            return found
    return None


def problems(proc):
    """The runner's report of each cell whose formula failed: {"F1": "vGroupBy：列 …"}
    (the sheet name left out); a reason of several lines, each under its cell's name, is
    joined again by line breaks."""
    import re
    found = {}
    for line in proc.stderr.splitlines():
        m = re.match(r"^(?:'[^']*'|[^!\s]+)!\$?([A-Z]+)\$?([0-9]+): (.*)$", line)
        if m:
            cell, text = m.group(1) + m.group(2), m.group(3)
            if text.startswith("（续）") and cell in found:
                found[cell] += "\n" + text[len("（续）"):]
            else:
                found[cell] = text
    return found


def noted_problems(ws):
    """The reason each error cell of a sheet of the copy keeps in its note ({"F1": "vGroupBy：列
    …"}): the console says the first few cells failing for one kind of cause one by one and
    the rest together, the notes each its own."""
    found = {}
    for row in ws.iter_rows():
        for cell in row:
            text = cell.comment.text if cell.comment is not None else ""
            at = text.find("错误：")
            if at >= 0:
                found[cell.coordinate] = text[at + len("错误："):]
    return found


def add_income_nodes(wb):
    """A sheet 节点 with the income Sankey's node table (A1:B4: label, color) and link
    table (D1:G3: sourceRownum, rownum, value, color)."""
    nodes = wb.create_sheet("节点")
    for r, row in enumerate([["label", "color"], ["营业收入", "#3ba272"], ["营业成本", "#ee6666"],
                             ["毛利", "#5470c6"]], 1):
        for c, v in enumerate(row, 1):
            nodes.cell(r, c, v)
    for r, row in enumerate([["sourceRownum", "rownum", "value", "color"], [0, 1, 60, "rgba(238,102,102,0.4)"],
                             [0, 2, 40, "rgba(84,112,198,0.4)"]], 1):
        for c, v in enumerate(row, 4):
            nodes.cell(r, c, v)
    return nodes


def write_book(path, writer, sheets, names=None, arrays=None, dynamic=None):
    """Write with `writer` ("openpyxl" or "xlsxwriter"), as that program writes them: the
    sheets {title: {cell: value or formula}} in that order, the workbook's names {name:
    text}, the array formulas of the old kind {"S!M2:M4": formula} (openpyxl's ArrayFormula,
    xlsxwriter's write_array_formula) and the dynamic arrays {"S!D5:D7": formula}
    (xlsxwriter's write_dynamic_array_formula; openpyxl, which has none, writes an ordinary
    formula in the first cell); `path`."""
    blocks = [(where.split("!"), formula, kind) for kind, given in (("array", arrays), ("dynamic", dynamic))
              for where, formula in (given or {}).items()]
    if writer == "openpyxl":
        from openpyxl.workbook.defined_name import DefinedName
        from openpyxl.worksheet.formula import ArrayFormula
        wb = sheets_book(sheets)
        for (title, block), formula, kind in blocks:
            first, _, last = block.partition(":")
            wb[title][first] = formula if kind == "dynamic" else ArrayFormula(
                block if last and last != first else first, formula)
        for name, text in (names or {}).items():
            wb.defined_names[name] = DefinedName(name, attr_text=text)
        wb.save(path)
        return path
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    made = {title: wb.add_worksheet(title) for title in sheets}
    for title, cells in sheets.items():
        for coord, value in cells.items():
            made[title].write(coord, value)
    for (title, block), formula, kind in blocks:
        if kind == "dynamic":
            made[title].write_dynamic_array_formula(block, formula)
        else:
            made[title].write_array_formula(block, "{" + formula + "}")
    for name, text in (names or {}).items():
        wb.define_name(name, "=" + text)
    wb.close()
    return path


def saved_cells(path, sheet):
    """The cells of the sheet named `sheet` in the workbook file `path` as the file stores them:
    {coordinate: (kind, formula, text)}: the cell's `t` ("n" when it has none), the text of its
    `<f>` (None: no formula) and its value's text (an inline text, a shared text or the `<v>`),
    read as the spreadsheet reads it: "_x001B_" is ESC, "_x005F_" a "_", the two halves of a
    character beyond the basic plane that character."""
    import re
    import zipfile
    from xml.etree import ElementTree as ET
    main = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    rel = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"

    def read(text):
        text = re.sub("_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text or "")
        return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")

    def joined(node):
        return "".join(t.text or "" for t in node.iter(f"{main}t"))

    with zipfile.ZipFile(path) as z:
        rid = next(s.get(f"{rel}id") for s in ET.fromstring(z.read("xl/workbook.xml")).iter(f"{main}sheet")
                   if s.get("name") == sheet)
        target = next(r.get("Target") for r in ET.fromstring(z.read("xl/_rels/workbook.xml.rels")) if r.get("Id") == rid)
        part = target.lstrip("/") if target.startswith("/") else "xl/" + target
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            shared = [joined(si) for si in ET.fromstring(z.read("xl/sharedStrings.xml")).iter(f"{main}si")]
        root = ET.fromstring(z.read(part))
    cells = {}
    for c in root.iter(f"{main}c"):
        kind, f, v = c.get("t", "n"), c.find(f"{main}f"), c.find(f"{main}v")
        if kind == "inlineStr":
            text = joined(c)
        elif kind == "s" and v is not None:
            text = shared[int(v.text)]
        else:
            text = v.text if v is not None else None
        cells[c.get("r")] = (kind, None if f is None else f.text or "", None if text is None else read(text))
    return cells
