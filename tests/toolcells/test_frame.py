import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_import_sets_script_dir_and_names():
    import vantorpy.toolcells as t
    assert os.path.samefile(t.SCRIPT_DIR, os.path.join(ROOT, "vantorpy"))
    import datetime
    assert t.dt is datetime and t.xlo.__name__ == "xloil"
    from vantorpy.utils import ANIMATION
    assert t.ANIMATION is ANIMATION


def test_search_path_appended_once_at_the_end():
    # A fresh interpreter whose path lacks the repository root: importing through the
    # package folder's parent appends it once, at the end.
    code = (
        "import sys, importlib\n"
        f"root = {ROOT!r}\n"
        "sys.path[:] = [p for p in sys.path if p not in ('', root)]\n"
        f"sys.path.insert(0, {os.path.join(ROOT, 'standins')!r})\n"
        "import importlib.util\n"
        "spec = importlib.util.spec_from_file_location('vantorpy', root + '/vantorpy/__init__.py',"
        " submodule_search_locations=[root + '/vantorpy'])\n"
        "pkg = importlib.util.module_from_spec(spec); sys.modules['vantorpy'] = pkg; spec.loader.exec_module(pkg)\n"
        "import vantorpy.toolcells\n"
        "import vantorpy.toolcells\n"
        "print(sys.path.count(root), sys.path[-1] == root)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "True"]


def test_a_failed_library_import_is_the_load_error():
    code = (
        f"import sys; sys.path[:0] = [{os.path.join(ROOT, 'standins')!r}, {ROOT!r}]\n"
        "sys.modules['amzqr'] = None\n"
        "try:\n"
        "    import vantorpy.toolcells\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, 'vantorpy.toolcells' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "ModuleNotFoundError import of amzqr halted; None in sys.modules False", out.stderr
