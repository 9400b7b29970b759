"""The settings file: its exact layout, reading, writing, failures, and loading the module."""
import json
import os
import stat
import subprocess
import sys

import pytest

from rbhelp import UNREADABLE, beside, read_bytes, write_bytes

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DEFAULT = {
    "llm": {"LLM_URL": "", "LLM_KEY": "", "LLM_MODEL_NAME": ""},
    "mail": {"MAIL_SENDER": "", "MAIL_PASSWORD": "", "MAIL_SMTP_SERVER": ""},
    "geo": [],
}


# ---------------------------------------------------------------- reading

def test_no_file_gives_fresh_default_records_and_creates_nothing(ribbon, cfg_path, log_lines):
    first = ribbon.load_config()
    second = ribbon.load_config()
    assert first == DEFAULT and list(first) == ["llm", "mail", "geo"]
    assert list(first["llm"]) == ["LLM_URL", "LLM_KEY", "LLM_MODEL_NAME"]
    assert list(first["mail"]) == ["MAIL_SENDER", "MAIL_PASSWORD", "MAIL_SMTP_SERVER"]
    first["geo"].append({"name": "北京"})
    first["llm"]["LLM_KEY"] = "x"
    assert second == DEFAULT and ribbon.load_config() == DEFAULT
    assert not os.path.exists(os.path.dirname(cfg_path))
    assert log_lines == []


def test_stored_record_is_returned_as_it_is(ribbon, cfg_path, log_lines):
    write_bytes(cfg_path, json.dumps({"llm": {"LLM_KEY": "k"}, "extra": [1, 2]}, ensure_ascii=False).encode())
    assert ribbon.load_config() == {"llm": {"LLM_KEY": "k"}, "extra": [1, 2]}
    assert log_lines == []


def test_byte_order_mark_is_skipped(ribbon, cfg_path, log_lines):
    write_bytes(cfg_path, b"\xef\xbb\xbf" + '{"geo": [{"name": "上海"}]}'.encode())
    assert ribbon.load_config() == {"geo": [{"name": "上海"}]}
    assert log_lines == []


@pytest.mark.parametrize("content", [
    b"",
    b'{"llm": {"LLM_KEY": "k"}',
    b'{"llm": "\xff\xfe"}',
    b"[1, 2]",
    b'"text"',
    b"null",
], ids=["empty", "no-closing-brace", "not-utf8", "array", "text", "null"])
def test_unreadable_file_gives_default_and_one_log_line(ribbon, cfg_path, log_lines, content):
    write_bytes(cfg_path, content)
    assert ribbon.load_config() == DEFAULT
    assert len(log_lines) == 1
    level, text = log_lines[0]
    assert text.startswith("Failed to load configuration file: ") and len(text) > 35
    with open(cfg_path, "rb") as f:
        assert f.read() == content


def test_folder_in_place_of_file(ribbon, cfg_path, log_lines):
    os.makedirs(cfg_path)
    assert ribbon.load_config() == DEFAULT
    assert [t for _, t in log_lines][0].startswith("Failed to load configuration file: ")


# ---------------------------------------------------------------- writing

EXPECTED = (
    '{\r\n'
    '    "llm": {\r\n'
    '        "LLM_URL": "https://llm.example.com/api/v3",\r\n'
    '        "LLM_KEY": "k\\"ey\\\\1\\t",\r\n'
    '        "LLM_MODEL_NAME": "m"\r\n'
    '    },\r\n'
    '    "mail": {},\r\n'
    '    "geo": [\r\n'
    '        {\r\n'
    '            "name": "北京",\r\n'
    '            "longitude": "116.40",\r\n'
    '            "latitude": "39.9042"\r\n'
    '        },\r\n'
    '        {\r\n'
    '            "name": "两行\\n名字",\r\n'
    '            "longitude": "1",\r\n'
    '            "latitude": "2"\r\n'
    '        }\r\n'
    '    ],\r\n'
    '    "zz": [],\r\n'
    '    "aa": 1\r\n'
    '}'
).encode("utf-8")


def test_saved_file_layout_is_exact(ribbon, cfg_path, log_lines):
    record = {
        "llm": {"LLM_URL": "https://llm.example.com/api/v3", "LLM_KEY": 'k"ey\\1\t', "LLM_MODEL_NAME": "m"},
        "mail": {},
        "geo": [{"name": "北京", "longitude": "116.40", "latitude": "39.9042"},
                {"name": "两行\n名字", "longitude": "1", "latitude": "2"}],
        "zz": [],
        "aa": 1,
    }
    assert ribbon.save_config(record) is True
    with open(cfg_path, "rb") as f:
        data = f.read()
    assert data == EXPECTED
    assert ribbon.load_config() == record
    assert beside(cfg_path) == []
    assert log_lines == []


def test_default_record_save_creates_folder_owner_only(ribbon, cfg_path):
    assert not os.path.exists(os.path.dirname(os.path.dirname(cfg_path)))
    assert ribbon.save_config(config=ribbon.load_config()) is True
    with open(cfg_path, "rb") as f:
        data = f.read()
    assert data.startswith(b'{\r\n    "llm": {\r\n        "LLM_URL": "",')
    assert data.endswith(b'},\r\n    "geo": []\r\n}')
    assert b"\n" not in data.replace(b"\r\n", b"")
    assert stat.S_IMODE(os.stat(cfg_path).st_mode) == 0o600


@pytest.mark.parametrize("content", [b"{}", b"\xef\xbb\xbf" + '{"geo": [{"name": "北京"}]}'.encode()],
                         ids=["object", "byte-order-mark"])
def test_save_replaces_an_open_world_readable_file_with_owner_only(ribbon, cfg_path, log_lines, content):
    write_bytes(cfg_path, content)
    os.chmod(cfg_path, 0o644)
    assert ribbon.save_config({"geo": []}) is True
    assert stat.S_IMODE(os.stat(cfg_path).st_mode) == 0o600
    assert ribbon.load_config() == {"geo": []}
    assert beside(cfg_path) == []  # a file that could be read is not kept
    assert log_lines == []


@pytest.mark.parametrize("content", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_save_over_an_unreadable_file_keeps_it_beside_under_a_new_name(ribbon, cfg_path, log_lines, content):
    """Nothing of a file that could not be read is lost by a save: its bytes stay beside
    the new file, and a later copy never takes the place of an earlier one."""
    kept = [cfg_path + ".unreadable", cfg_path + ".unreadable.2"]
    record = ribbon.load_config()  # the default record, as a caller gets it
    record["llm"]["LLM_KEY"] = "sk-new"
    for n, old in enumerate([content, content + b"]"]):  # the second time broken again by hand
        write_bytes(cfg_path, old)
        log_lines.clear()
        assert ribbon.save_config(record) is True
        assert ribbon.load_config() == record
        assert read_bytes(kept[n]) == old
        assert stat.S_IMODE(os.stat(kept[n]).st_mode) == 0o600
        assert [t for _, t in log_lines] == ["Kept the unreadable configuration file it replaced as " + kept[n]]
        # a save over the readable file now there keeps nothing more
        assert ribbon.save_config(record) is True
        assert beside(cfg_path) == [os.path.basename(k) for k in kept[:n + 1]]
    assert read_bytes(kept[0]) == content


def test_save_keeps_members_the_program_does_not_use(ribbon, cfg_path):
    write_bytes(cfg_path, '{"mine": {"a": "甲"}, "llm": {"LLM_URL": "u"}}'.encode())
    record = ribbon.load_config()
    assert ribbon.save_config(record)
    assert ribbon.load_config() == {"mine": {"a": "甲"}, "llm": {"LLM_URL": "u"}}


# ---------------------------------------------------------------- failed saves

SECRET = "s3cret-code-42"


@pytest.mark.parametrize("previous", [b'{"mail": {"MAIL_PASSWORD": "old"}}', b'{"mail": {"MAIL_PASSWORD": "old"'],
                         ids=["readable", "unreadable"])
@pytest.mark.parametrize("how", ["read-only", "unserialisable", "replace-fails", "file-in-folder-place",
                                 "no-read-permission"])
def test_failed_save_keeps_previous_file_logs_and_returns_false(ribbon, cfg_path, log_lines, monkeypatch, how,
                                                                previous):
    record = {"mail": {"MAIL_PASSWORD": SECRET}, "geo": []}
    if how == "file-in-folder-place":
        folder = os.path.dirname(cfg_path)
        os.makedirs(os.path.dirname(folder))
        write_bytes(folder, b"in the way")
    else:
        write_bytes(cfg_path, previous)
    if how == "read-only":
        os.chmod(cfg_path, 0o444)
    elif how == "unserialisable":
        record["geo"] = [object()]
    elif how == "replace-fails":
        def refuse(src, dst):
            raise PermissionError(13, "Permission denied", dst)
        monkeypatch.setattr(os, "replace", refuse)
    elif how == "no-read-permission":  # a file whose content could not be kept is not replaced
        import io
        real_open = io.open

        def guarded(file, *args, **kwargs):
            if file == cfg_path:
                raise PermissionError(13, "Permission denied", file)
            return real_open(file, *args, **kwargs)
        monkeypatch.setattr(io, "open", guarded)

    assert ribbon.save_config(record) is False

    assert len(log_lines) == 1
    text = log_lines[0][1]
    assert text.startswith("Failed to save configuration file: ") and len(text) > 36
    assert SECRET not in text
    if how != "file-in-folder-place":
        with open(cfg_path, "rb") as f:
            assert f.read() == previous
        assert beside(cfg_path) == []


# ---------------------------------------------------------------- help command

def test_open_website_opens_an_https_root_and_returns_none(ribbon, host):
    assert ribbon.open_website(object()) is None
    assert ribbon.open_website(control=None) is None
    url = host.STATE.browser[0]
    assert url.startswith("https://") and url.count("/") == 3 and url.endswith("/")
    assert host.STATE.browser == [url, url]


def test_open_website_ignores_a_browser_that_fails(ribbon, monkeypatch):
    import webbrowser
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: False)
    assert ribbon.open_website(None) is None


# ---------------------------------------------------------------- loading the module

def load_in_child(env_changes, code="from vantorpy import ribbon; print(ribbon.CONFIG_FILE_PATH)",
                  prelude=""):
    env = {k: v for k, v in os.environ.items() if k.upper() != "APPDATA"}
    env.update(env_changes)
    script = (
        "import sys, threading\n"
        f"sys.path[:0] = [{os.path.join(ROOT, 'standins')!r}, {ROOT!r}]\n"
        + prelude + code + "\n"
        "import tkinter\n"
        "assert tkinter._default_root is None\n"
        "print('threads', threading.active_count())\n"
    )
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)


def test_loading_computes_path_and_touches_nothing(tmp_path):
    appdata = tmp_path / "Roaming"
    r = load_in_child({"APPDATA": str(appdata)})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == os.path.join(str(appdata), "xlOil", "config.json")
    assert "threads 1" in r.stdout
    assert not appdata.exists()


def test_environment_name_is_matched_without_case(tmp_path):
    r = load_in_child({"appdata": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == os.path.join(str(tmp_path), "xlOil", "config.json")


@pytest.mark.parametrize("appdata", [None, ""], ids=["unset", "empty"])
def test_loading_without_appdata_takes_the_folder_under_home(tmp_path, appdata):
    """No APPDATA (or an empty one): the settings live in ~/.config/xlOil, as the host
    runner and the updater find them; loading makes nothing there."""
    r = load_in_child({"HOME": str(tmp_path), **({} if appdata is None else {"APPDATA": appdata})})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == os.path.join(str(tmp_path), ".config", "xlOil", "config.json")
    assert list(tmp_path.iterdir()) == []


def test_loading_fails_when_the_tool_functions_are_missing(tmp_path):
    prelude = ("import types, vantorpy\n"
               "stub = types.ModuleType('vantorpy.toolcells'); stub.llm_sync = print\n"
               "sys.modules['vantorpy.toolcells'] = stub\n")
    r = load_in_child({"APPDATA": str(tmp_path)}, prelude=prelude)
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "send_mail_sync" in r.stderr


def test_appdata_with_bytes_that_are_no_utf8_is_used_byte_for_byte(tmp_path):
    """APPDATA naming a folder whose name holds a byte that is no UTF-8: the module and
    the chart module that reads the places load, and the settings file is written and read
    in that very folder."""
    appdata = os.fsencode(str(tmp_path)) + b"/Roam\xffing"
    code = ("from vantorpy import ribbon, plotcells\n"
            "assert ribbon.save_config({'geo': [{'name': '北京'}]}) is True\n"
            "print(ascii(ribbon.load_config()))")
    r = load_in_child({"APPDATA": os.fsdecode(appdata)}, code=code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == ascii({"geo": [{"name": "北京"}]})
    with open(appdata + b"/xlOil/config.json", "rb") as f:
        assert json.loads(f.read()) == {"geo": [{"name": "北京"}]}
