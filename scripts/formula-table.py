"""Write the table of published formulas into README.md.

The table is what `python -m vantorhost --list --markdown` prints for the
repository's entry script; it goes between the README's "formula table" marks.
Run it after adding or changing a formula: python scripts/formula-table.py
"""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN, END = "<!-- formula table: begin -->\n", "<!-- formula table: end -->"


def table():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "standins"), str(ROOT)]))
    proc = subprocess.run([sys.executable, "-m", "vantorhost", "--list", "--markdown",
                           "--entry", str(ROOT / "vantorui.py")],
                          capture_output=True, text=True, env=env, cwd=str(ROOT), check=True)
    return proc.stdout


def readme_table(text):
    return text[text.index(BEGIN) + len(BEGIN):text.index(END)]


def main():
    path = ROOT / "README.md"
    text = path.read_text(encoding="utf-8")
    new = text.replace(BEGIN + readme_table(text) + END, BEGIN + table() + END)
    path.write_text(new, encoding="utf-8")
    print("README.md: formula table", "updated" if new != text else "already up to date")


if __name__ == "__main__":
    main()
