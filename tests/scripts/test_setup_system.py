"""scripts/setup-system.sh against stand-ins of the package tools, put first on the search
path: `dpkg-query` answers from a table of installed packages, `apt-cache policy` answers
with a candidate (or "(none)") followed by a long version table, so that a reader that
stops at the first match closes the pipe on a writer with plenty left to say, and
`apt-get` and `sudo` record their arguments. `id` is a stand-in too, so the root and the
user path run wherever the test runs."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "setup-system.sh")

# what the project's environment needs from the distribution's Python 3.11
PYTHON_PKGS = ["python3.11", "python3.11-venv", "python3.11-dev"]

DPKG_QUERY = r"""#!/bin/bash
# dpkg-query -W -f='${Status}' NAME
name="${@: -1}"
echo "$name" >> "$LOG/dpkg-query"
if grep -qxF "$name" "$LOG/installed"; then
  printf 'install ok installed'
  exit 0
fi
echo "dpkg-query: no packages found matching $name" >&2
exit 1
"""

APT_CACHE = r"""#!/bin/bash
# apt-cache policy NAME: the candidate near the top, then a long version table
[ "$1" = policy ] || exit 100
name="$2"
echo "$name" >> "$LOG/apt-cache"
if grep -qxF "$name" "$LOG/unavailable"; then
  candidate="(none)"
else
  candidate="1.0-1"
fi
echo "$name:"
echo "  Installed: (none)"
echo "  Candidate: $candidate"
echo "  Version table:"
for i in $(seq 1 4000); do
  echo "     1.0-$i 500"
  echo "        500 http://deb.debian.org/debian bookworm/main amd64 Packages"
done
"""

APT_GET = r"""#!/bin/bash
echo "$*" >> "$LOG/apt-get"
"""

SUDO = r"""#!/bin/bash
echo "$*" >> "$LOG/sudo"
exec "$@"
"""

ID = r"""#!/bin/bash
[ "$1" = -u ] && { echo "$UID_STANDIN"; exit 0; }
exec /usr/bin/id "$@"
"""


def run_setup(tmp_path, installed=(), unavailable=(), uid=0):
    """Run the set-up script with the stand-ins; returns (process, {tool: [argument lines]})."""
    bin_dir, log = tmp_path / "bin", tmp_path / "log"
    bin_dir.mkdir()
    log.mkdir()
    for name, text in [("dpkg-query", DPKG_QUERY), ("apt-cache", APT_CACHE), ("apt-get", APT_GET),
                       ("sudo", SUDO), ("id", ID)]:
        path = bin_dir / name
        path.write_text(text)
        path.chmod(0o755)
    (log / "installed").write_text("".join(p + "\n" for p in installed))
    (log / "unavailable").write_text("".join(p + "\n" for p in unavailable))
    env = {"PATH": "%s:/usr/sbin:/usr/bin:/sbin:/bin" % bin_dir, "HOME": str(tmp_path),
           "LOG": str(log), "UID_STANDIN": str(uid)}
    proc = subprocess.run(["bash", SCRIPT], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=120)
    calls = {}
    for tool in ("dpkg-query", "apt-cache", "apt-get", "sudo"):
        f = log / tool
        calls[tool] = f.read_text().splitlines() if f.exists() else []
    return proc, calls


def install_line(calls):
    lines = [c for c in calls["apt-get"] if " install " in " %s " % c]
    assert len(lines) <= 1, calls["apt-get"]
    return lines[0].split() if lines else None


@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "user-with-sudo"])
def test_nothing_installed_asks_for_every_package(tmp_path, uid):
    proc, calls = run_setup(tmp_path, uid=uid)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    words = install_line(calls)
    assert words is not None, calls
    asked = set(words)
    # every package the script looked up is asked for, but the Tk alternative that was
    # not needed: the first one the distribution offers is taken
    expected = set(calls["dpkg-query"]) - {"python3.11-tk"}
    assert {"xvfb", "g++", "fonts-noto-cjk", "python3-tk", *PYTHON_PKGS} <= expected
    assert expected <= asked, sorted(expected - asked)
    assert "python3.11-tk" not in asked
    # the lists are read before anything is installed
    assert calls["apt-get"][0].split()[0] == "update"
    assert words[:2] == ["install", "-y"]
    # a user goes through sudo for both calls; root never does
    assert calls["sudo"] == (["apt-get " + c for c in calls["apt-get"]] if uid else [])


@pytest.mark.parametrize("installed, unavailable, tk_asked", [
    # the distribution's own Tk first
    ((), (), "python3-tk"),
    # a Python 3.11 added beside another default Python: its own Tk
    ((), ("python3-tk",), "python3.11-tk"),
    # either one already there: no Tk asked for
    (("python3.11-tk",), (), None),
    (("python3-tk",), (), None),
    # neither offered: nothing to ask for (the environment's script names the package)
    ((), ("python3-tk", "python3.11-tk"), None),
], ids=["both-offered", "only-3.11-tk", "3.11-tk-installed", "tk-installed", "none-offered"])
def test_tk_alternatives(tmp_path, installed, unavailable, tk_asked):
    proc, calls = run_setup(tmp_path, installed=installed, unavailable=unavailable)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    asked = set(install_line(calls) or ())
    assert asked & {"python3-tk", "python3.11-tk"} == ({tk_asked} if tk_asked else set())
    # the other Python packages are asked for whatever happens to Tk
    assert set(PYTHON_PKGS) <= asked


def test_everything_installed_runs_no_apt(tmp_path):
    # first find every name the script looks up, then report all of them installed
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    _, first = run_setup(tmp_path / "first")
    proc, calls = run_setup(tmp_path / "second", installed=first["dpkg-query"])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert calls["apt-get"] == [] and calls["apt-cache"] == []
    assert "installing" not in proc.stdout
