"""Fetch the chart library's scripts and map files that the chart pages load.

    python3 scripts/fetch-assets.py DEST

Each [[tool.vantorpy.assets]] row of pyproject.toml names files inside a PyPI package
(wheel or source archive): one file (`member`, saved as `file`) or every .js file of a
folder (`members`, saved under their own names). The package is downloaded by name and
version with pip, without its dependencies (nothing is installed), and the files are
copied to DEST/<folder>/. A row whose files are already there from the same package is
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


def download(package, tmp):
    where = tempfile.mkdtemp(dir=tmp)
    subprocess.run([sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "-q",
                    "--no-deps", "--no-build-isolation", "-d", where, package], check=True)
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
                archives[package] = archive_files(download(package, tmp))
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
