"""Directory listings: walk order, natural order of names, size and time texts."""
import datetime as dt
import os
import pathlib
import time

import pytest
import xloil as xlo

TREE = ["序号", "绝对路径", "文件名", "文件后缀", "大小", "修改时间", "创建时间", "字节"]
TREEDIR = ["序号", "绝对路径", "文件名", "文件后缀", "类型", "大小", "修改时间", "创建时间", "字节"]


def run(cmds, host, name, folder):
    host.answer("FileDialog", [str(folder)])
    getattr(cmds, name)(None)
    ws = xlo.active_worksheet()
    assert ws.name.startswith("目录详情")
    rows = [[c if c is None or isinstance(c, str) else (int(c) if float(c).is_integer() else c) for c in r]
            for r in ws.used_range.value]
    return ws, rows


@pytest.fixture
def sample(tmp_path):
    for name in ("b.txt", "a10.txt", "A2.txt"):
        (tmp_path / name).write_text("hello")
    for sub in ("x10", "x9"):
        (tmp_path / sub).mkdir()
        (tmp_path / sub / "f.txt").write_text("")
    return tmp_path


def test_tree_walks_depth_first_in_natural_order(cmds, host, sample):
    ws, rows = run(cmds, host, "tree", sample)
    assert rows[0] == TREE
    assert [r[1] for r in rows[1:]] == [str(sample / p) for p in ("A2.txt", "a10.txt", "b.txt", "x9/f.txt", "x10/f.txt")]
    assert [r[0] for r in rows[1:]] == [1, 2, 3, 4, 5]
    assert rows[1][2:5] == ["A2.txt", ".txt", "5.0 B"] and rows[1][7] == 5
    com = ws.to_com()
    assert com.Columns("B").ColumnWidth == 30 and com.Columns("G").ColumnWidth == 25
    assert com.Columns("H").ColumnWidth != 25


def test_treedir_lists_folders_then_files(cmds, host, sample):
    ws, rows = run(cmds, host, "treedir", sample)
    assert rows[0] == TREEDIR
    assert [(r[2], r[3], r[4], r[5], r[8]) for r in rows[1:3]] == [("x9", None, "目录", None, 0), ("x10", None, "目录", None, 0)]
    assert [(r[2], r[4]) for r in rows[3:]] == [("A2.txt", "文件"), ("a10.txt", "文件"), ("b.txt", "文件")]
    assert ws.to_com().Columns("H").ColumnWidth == 25


def test_natural_order_of_names(cmds, host, tmp_path):
    names = ["b", "10", "9", "_a", "a", "a1", "a01", "１２", "x" + "9" * 25, "x" + "1" + "0" * 24, "中", "一"]
    for n in names:
        (tmp_path / n).write_text("")
    _, rows = run(cmds, host, "treedir", tmp_path)
    got = [r[2] for r in rows[1:]]
    head = got[:4]
    assert head[0] == "9" and head[1] == "10" and head[2] == "１２"  # numbers by value, any script
    assert got.index("_a") < got.index("a") < got.index("b")
    assert {got.index("a1"), got.index("a01")} == {got.index("a") + 1, got.index("a") + 2}  # equal keys, together
    assert got.index("x" + "1" + "0" * 24) < got.index("x" + "9" * 25)
    assert got.index("一") < got.index("中")  # code points, not pronunciation


@pytest.mark.parametrize("size, text", [
    (0, "0.0 B"), (1, "1.0 B"), (1023, "1023.0 B"), (1024, "1.0 KB"), (1280, "1.2 KB"), (1536, "1.5 KB"),
    (1792, "1.8 KB"), (1048575, "1024.0 KB"), (1048576, "1.0 MB"), (10**12, "931.3 GB"),
])
def test_size_texts(cmds, host, tmp_path, size, text):
    with open(tmp_path / "f", "wb") as f:
        f.truncate(size)  # sparse
    _, rows = run(cmds, host, "tree", tmp_path)
    assert rows[1][4] == text and int(rows[1][7]) == size


def test_times_texts_and_odd_entries(cmds, host, tmp_path):
    f = tmp_path / "old.txt"
    f.write_text("x")
    when = dt.datetime(2024, 3, 5, 14, 7, 9, 800000)
    stamp = time.mktime(when.timetuple()) + 0.8
    os.utime(f, (stamp, stamp))
    os.symlink(tmp_path / "nowhere", tmp_path / "broken")       # a link that leads nowhere
    os.symlink(tmp_path, tmp_path / "loop")                      # a link to a folder: not entered
    (tmp_path / "=calc.txt").write_text("")
    (tmp_path / "0012").write_text("")
    _, rows = run(cmds, host, "tree", tmp_path)
    by_name = {r[2]: r for r in rows[1:]}
    assert by_name["old.txt"][5] == "2024-03-05 14:07:09"
    assert "broken" in by_name and "loop" not in by_name
    assert set(by_name) == {"old.txt", "broken", "=calc.txt", "0012"}  # texts stay texts
    _, rows = run(cmds, host, "treedir", tmp_path)
    assert [r[2] for r in rows[1:]][:1] == ["loop"] and rows[1][4] == "目录"


def test_cancel_and_unreadable_folders(cmds, host, tmp_path):
    host.answer("FileDialog", None)
    cmds.tree(None)
    assert [s.Name for s in host.app().Sheets] == ["Sheet1"] and host.STATE.messages == []
    _, rows = run(cmds, host, "tree", tmp_path / "gone")  # an unreadable folder: header only
    assert rows == [TREE]
    host.answer("FileDialog", [str(tmp_path / "gone")])
    cmds.treedir(None)  # treedir fails, and the failure is caught
    assert host.STATE.messages and "gone" in host.STATE.messages[-1]["text"]


# ---- odd entries: a row of their own, never the end of the listing ----------------------------

@pytest.mark.parametrize("name", ["tree", "treedir"])
def test_a_link_to_itself_gets_a_row_of_its_own(cmds, host, tmp_path, name):
    (tmp_path / "a.txt").write_text("hello")
    os.symlink("me", tmp_path / "me")                            # points at itself
    os.symlink("ping", tmp_path / "pong")                        # two links in a ring
    os.symlink("pong", tmp_path / "ping")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "f.txt").write_text("")
    _, rows = run(cmds, host, name, tmp_path)
    assert not host.STATE.messages
    by_name = {r[2]: r for r in rows[1:]}
    expected = {"a.txt", "me", "ping", "pong", "f.txt"} if name == "tree" else {"a.txt", "me", "ping", "pong", "sub"}
    assert set(by_name) == expected
    link = by_name["me"]
    assert link[1] == str(tmp_path / "me")
    size_col = 4 if name == "tree" else 5
    assert link[size_col] == "2.0 B"                              # the link itself: two bytes of target
    assert by_name["a.txt"][size_col] == "5.0 B"


def _as_nobody(fn):
    """Run fn() in a forked child that has dropped root for the user nobody; its return
    value (JSON) or the text of its failure."""
    import json
    import pwd
    nobody = pwd.getpwnam("nobody")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        code = 0
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            out = {"value": fn()}
        except BaseException as e:  # noqa: BLE001  (reported to the parent)
            out = {"error": f"{type(e).__name__}: {e}"}
            code = 1
        with os.fdopen(write_end, "w") as f:
            json.dump(out, f)
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    os.waitpid(pid, 0)
    out = json.loads(text)
    assert "error" not in out, out["error"]
    return out["value"]


@pytest.fixture
def open_folder():
    """A folder that the user nobody may enter (pytest's own temporary folders are root's alone)."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="vantor-listing-")
    os.chmod(folder, 0o755)
    yield pathlib.Path(folder)
    for root, dirs, _ in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(folder)


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder that may be read but not searched is made for the user nobody")
@pytest.mark.parametrize("name", ["tree", "treedir"])
def test_a_folder_that_may_be_read_but_not_searched(cmds, host, open_folder, name):
    (open_folder / "a.txt").write_text("hello")
    closed = open_folder / "closed"
    closed.mkdir()
    (closed / "inside.txt").write_text("x")
    (closed / "deeper").mkdir()
    (closed / "deeper" / "lost.txt").write_text("x")
    os.chmod(closed, 0o444)                                       # r--r--r--: names, but no details

    def listing():
        chosen = closed if name == "treedir" else open_folder
        _, rows = run(cmds, host, name, chosen)
        return {"rows": rows, "messages": [m["text"] for m in host.STATE.messages]}
    got = _as_nobody(listing)
    assert got["messages"] == []
    rows = got["rows"]
    by_name = {r[2]: r for r in rows[1:]}
    if name == "tree":
        assert set(by_name) == {"a.txt", "inside.txt"}               # a folder below it cannot be opened
        assert by_name["a.txt"][4:] == ["5.0 B", by_name["a.txt"][5], by_name["a.txt"][6], 5]
        inside = by_name["inside.txt"]
        assert inside[1] == str(closed / "inside.txt") and inside[3] == ".txt"
        assert [inside[i] for i in (4, 5, 6, 7)] == [None, None, None, None]   # details unknown
    else:
        assert [r[2] for r in rows[1:]] == ["deeper", "inside.txt"]
        assert by_name["deeper"][4] == "目录" and by_name["inside.txt"][4] == "文件"
        assert [by_name["inside.txt"][i] for i in (5, 6, 7, 8)] == [None, None, None, None]


@pytest.mark.parametrize("name", ["tree", "treedir"])
def test_a_failure_that_remains_names_the_full_path(cmds, host, name):
    """A time no calendar can show (year past 2**31) still fails the listing, naming the file."""
    import shutil
    import tempfile
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no memory file system at /dev/shm to keep a time that far ahead")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vantor-listing-", dir="/dev/shm"))
    try:
        odd = folder / "deep" / "far.txt"
        odd.parent.mkdir()
        odd.write_text("x")
        os.utime(odd, (10**17, 10**17))
        if os.stat(odd).st_mtime < 10**17:
            pytest.skip("the file system clamps times that far ahead")
        host.answer("FileDialog", [str(folder / "deep" if name == "treedir" else folder)])
        getattr(cmds, name)(None)
        assert [s.Name for s in host.app().Sheets] == ["Sheet1"]   # no sheet, no partial listing
        assert str(odd) in host.STATE.messages[-1]["text"]
    finally:
        shutil.rmtree(folder)
