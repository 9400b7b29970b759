"""Fetch the chart library's scripts and map files that the chart pages load.

    python3 scripts/fetch-assets.py DEST

Each [[tool.vantorpy.assets]] row of pyproject.toml names files inside a PyPI package
(wheel or source archive): one file (`member`, saved as `file`) or every .js file of a
folder (`members`, saved under their own names). The package is downloaded by name and
version with pip, without its dependencies (nothing is installed), and must have the
row's sha256: the archive is the one that was reviewed. The files are copied to
DEST/<folder>/.

pip reads a source archive's setup script to learn its name and version. The map
packages' scripts pip-install pyecharts-jupyter-installer when it is missing (for an
install command that is not needed here); a stand-in module of that name on the path
lets them describe themselves without installing anything. A row whose files are already there from the same package is
skipped, so a repeated build downloads nothing. The build (CMakeLists.txt) runs this into
the package folder vantorpy/static/echarts, from where the pages load the files.
"""
import os
import posixpath
import subprocess
import sys
import tarfile
import tempfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def archive_files(archive):
    """(name, reader) of every file of a wheel or a source archive."""
    if archive.endswith((".whl", ".zip")):
        z = zipfile.ZipFile(archive)
        return [(n, (lambda n=n: z.read(n))) for n in z.namelist() if not n.endswith("/")]
    t = tarfile.open(archive)
    return [(i.name, (lambda i=i: t.extractfile(i).read())) for i in t if i.isfile()]


def wanted(row, files):
    """{saved name: reader} of the row's files inside the package."""
    if "member" in row:
        member = row["member"]
        for name, read in files:
            if name == member or name.endswith("/" + member):
                return {row["file"]: read}
        raise SystemExit(f"{row['package']} has no {member}")
    folder = row["members"].strip("/")
    found = {}
    for name, read in files:
        head, base = posixpath.split(name)
        if base.endswith(".js") and (head == folder or head.endswith("/" + folder)):
            found[base] = read
    if not found:
        raise SystemExit(f"{row['package']} has no .js files in {folder}")
    return found


def stamp_path(dest, row):
    folder = os.path.join(dest, row.get("folder", ""))
    name = row["file"] if "member" in row else "." + row["package"].split("=")[0]
    return os.path.join(folder, name + ".source")


def is_current(dest, row):
    stamp = stamp_path(dest, row)
    if not os.path.exists(stamp):
        return False
    with open(stamp, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines[0] != row["package"]:
        return False
    folder = os.path.join(dest, row.get("folder", ""))
    return all(os.path.exists(os.path.join(folder, n)) for n in lines[1:] if n)


STAND_IN = '''"""Stands in for pyecharts-jupyter-installer while pip reads a map package's
setup script (scripts/fetch-assets.py): no install command is needed."""


def install_cmd_for(*args, **kwargs):
    return {}
'''


def download(row, tmp):
    package = row["package"]
    where = tempfile.mkdtemp(dir=tmp)
    stand_in = os.path.join(tmp, "stand-in")
    os.makedirs(stand_in, exist_ok=True)
    with open(os.path.join(stand_in, "pyecharts_jupyter_installer.py"), "w", encoding="utf-8") as f:
        f.write(STAND_IN)
    requirements = os.path.join(where, "requirements.txt")
    with open(requirements, "w", encoding="utf-8") as f:
        f.write(f"{package} --hash=sha256:{row['sha256']}\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([stand_in] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    subprocess.run([sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "-q",
                    "--no-deps", "--no-build-isolation", "--require-hashes", "-r", requirements,
                    "-d", where], check=True, env=env)
    os.remove(requirements)
    archives = [os.path.join(where, f) for f in os.listdir(where)]
    if len(archives) != 1:
        raise SystemExit(f"pip download {package} gave {archives}")
    return archives[0]


def fetch(dest, rows):
    todo = [r for r in rows if not is_current(dest, r)]
    if not todo:
        return
    with tempfile.TemporaryDirectory() as tmp:
        archives = {}
        for row in todo:
            package = row["package"]
            if package not in archives:
                archives[package] = archive_files(download(row, tmp))
            files = wanted(row, archives[package])
            folder = os.path.join(dest, row.get("folder", ""))
            os.makedirs(folder, exist_ok=True)
            for name, read in sorted(files.items()):
                target = os.path.join(folder, name)
                with open(target + ".tmp", "wb") as f:
                    f.write(read())
                os.replace(target + ".tmp", target)
            with open(stamp_path(dest, row), "w", encoding="utf-8") as f:
                f.write("\n".join([package] + sorted(files)) + "\n")
            print(f"chart assets: {len(files)} file(s) into {row.get('folder') or '.'}/ from {package}")


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: fetch-assets.py DEST")
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        rows = tomllib.load(f).get("tool", {}).get("vantorpy", {}).get("assets", [])
    fetch(os.path.abspath(sys.argv[1]), rows)


if __name__ == "__main__":
    main()
