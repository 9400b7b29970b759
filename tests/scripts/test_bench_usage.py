"""Every bench in bench/ answers --help (and -h) with its usage, its docstring, and runs
nothing: no bench is started by asking how to start it."""
import ast
import glob
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCHES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(ROOT, "bench", "bench_*.py")))


@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("bench", BENCHES)
def test_a_bench_asked_for_help_prints_its_usage(bench, flag, tmp_path):
    path = os.path.join(ROOT, "bench", bench)
    with open(path, encoding="utf-8") as f:
        usage = ast.get_docstring(ast.parse(f.read()), clean=False)
    assert usage, f"{bench} has no docstring to give as its usage"
    proc = subprocess.run([sys.executable, path, flag], capture_output=True, text=True, timeout=120, cwd=tmp_path,
                          env=dict(os.environ, PATH="/usr/bin:/bin"))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == usage.strip() and proc.stderr == "", proc.stdout[-500:] + proc.stderr[-2000:]
    assert os.listdir(tmp_path) == []  # (it ran nothing: nothing written)
