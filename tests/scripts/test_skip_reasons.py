"""A skipped test says why: the test command (scripts/test.sh, and pytest run by hand in the
checkout) prints each skip's reason in its summary, and every skip in the suite gives one."""
import ast
import glob
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SAMPLE = '''
import pytest


def test_skipped_inside():
    pytest.skip("the machine has no such device")


@pytest.mark.skipif(True, reason="only on another system")
def test_skipped_by_its_mark():
    pass
'''


def test_the_test_command_prints_why_each_test_was_skipped(tmp_path):
    """pytest as scripts/test.sh runs it (the checkout's settings, quiet, one process)."""
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE, encoding="utf-8")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "0",
                           "--rootdir", ROOT, "-c", os.path.join(ROOT, "pyproject.toml"), str(sample)],
                          capture_output=True, text=True, cwd=ROOT, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    summary = [line for line in proc.stdout.splitlines() if line.startswith("SKIPPED")]
    assert len(summary) == 2, proc.stdout
    assert any(line.endswith(": the machine has no such device") for line in summary), summary
    assert any(line.endswith(": only on another system") for line in summary), summary


def _skips_without_a_reason(path):
    """The places in a test file that skip without saying why: pytest.skip() with no text,
    a skip or skipif mark without its reason."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call):
            continue
        name = ast.unparse(node.func)
        words = [k.arg for k in node.keywords]
        if name == "pytest.skip":
            text = node.args[0] if node.args else next((k.value for k in node.keywords if k.arg == "reason"), None)
            if text is None or (isinstance(text, ast.Constant) and not str(text.value).strip()):
                found.append(f"{path}:{node.lineno}")
        elif name in ("pytest.mark.skip", "pytest.mark.skipif") and "reason" not in words:
            if not (name == "pytest.mark.skip" and node.args):
                found.append(f"{path}:{node.lineno}")
    return found


def test_every_skip_in_the_suite_gives_its_reason():
    files = glob.glob(os.path.join(ROOT, "tests", "**", "*.py"), recursive=True)
    assert os.path.abspath(__file__) in files
    assert [p for f in sorted(files) for p in _skips_without_a_reason(f)] == []
