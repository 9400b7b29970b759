"""Every bench in bench/ answers --help (and -h) with its usage, its docstring, and runs
nothing: no bench is started by asking how to start it. In a checkout without the
in-place build it answers all the same, and started there it says in one line to build
the modules first; so it does under the system's python3, which has none of the
libraries the benches measure against (numpy, pandas)."""
import ast
import glob
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCHES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(ROOT, "bench", "bench_*.py")))


@pytest.fixture(scope="module")
def unbuilt(tmp_path_factory):
    """A fresh checkout's files as the benches use them, without the modules built in place."""
    folder = tmp_path_factory.mktemp("checkout")
    no_build = shutil.ignore_patterns("*.so", "*.pyd", "__pycache__", "static")
    for part in ("bench", "standins", "vantorpy", os.path.join("tests", "peers")):
        shutil.copytree(os.path.join(ROOT, part), folder / part, ignore=no_build)
    for name in ("vantorui.py", "pyproject.toml"):
        shutil.copy(os.path.join(ROOT, name), folder)
    return str(folder)


# the Python a bench is started with
PYTHONS = {"the project's Python": sys.executable, "the system's python3": "/usr/bin/python3"}
SYSTEM = pytest.mark.skipif(not os.path.exists(PYTHONS["the system's python3"]), reason="no /usr/bin/python3")


def _run(checkout, bench, *args, cwd, python=sys.executable):
    return subprocess.run([python, os.path.join(checkout, "bench", bench), *args], capture_output=True,
                          text=True, timeout=120, cwd=cwd, env=dict(os.environ, PATH="/usr/bin:/bin"))


@pytest.mark.parametrize("python", [pytest.param(p, marks=SYSTEM if "system" in p else ()) for p in PYTHONS])
@pytest.mark.parametrize("where", ["this checkout", "a checkout without the build"])
@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("bench", BENCHES)
def test_a_bench_asked_for_help_prints_its_usage(request, bench, flag, where, python, tmp_path):
    checkout = ROOT if where == "this checkout" else request.getfixturevalue("unbuilt")
    with open(os.path.join(ROOT, "bench", bench), encoding="utf-8") as f:
        usage = ast.get_docstring(ast.parse(f.read()), clean=False)
    assert usage, f"{bench} has no docstring to give as its usage"
    proc = _run(checkout, bench, flag, cwd=tmp_path, python=PYTHONS[python])
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == usage.strip() and proc.stderr == "", proc.stdout[-500:] + proc.stderr[-2000:]
    assert os.listdir(tmp_path) == []  # (it ran nothing: nothing written)


@pytest.mark.parametrize("python", [pytest.param(p, marks=SYSTEM if "system" in p else ()) for p in PYTHONS])
@pytest.mark.parametrize("bench", BENCHES)
def test_a_bench_started_without_the_build_says_to_build(unbuilt, bench, python, tmp_path):
    proc = _run(unbuilt, bench, cwd=tmp_path, python=PYTHONS[python])
    assert proc.returncode == 1 and proc.stdout == "", proc.stdout[-500:] + proc.stderr[-2000:]
    assert proc.stderr == (f"{unbuilt}/vantorpy holds no built modules: build them in place first "
                           "(BUILD_JOBS=3 bash scripts/build-inplace.sh)\n"), proc.stderr[-2000:]
    assert os.listdir(tmp_path) == []
