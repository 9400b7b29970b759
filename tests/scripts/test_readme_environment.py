"""Every environment variable the add-in, its entry script and the host stand-ins read
is described in the README (named there), so a user can tell what
the demo command's variables do and what a variable left set in a shell changes; the
README's table of the user's variables names each one but those only tests set, which
it lists apart."""
import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]pp"), recursive=True)
                 + glob.glob(os.path.join(ROOT, "standins", "**", "*.py"), recursive=True)
                 + [os.path.join(ROOT, "vantorui.py")])
# a variable read by name: getenv("X"), os.environ.get("X"), os.environ["X"], environ.setdefault("X"),
# the runtime's environ .attr("get")("X"), or any text "VANTOR_…"
READ = re.compile(r'(?:getenv|environ(?:\.get|\.setdefault|\.pop)?|\.attr\("environ"\)\.attr\("get"\))\s*[(\[]\s*'
                  r'"([A-Z][A-Z0-9_]+)"|"(VANTOR_[A-Z0-9_]+)"')
# the test runner's own variable, which the stand-ins read to keep windows away from a test
NOT_THE_USERS = {"PYTEST_CURRENT_TEST"}
# what only tests set: a shorter wait, a run held at a step, keys held down, a voice that
# does not take the audio's time
FOR_TESTS = {"VANTOR_LLM_TIMEOUT", "VANTOR_SMTP_TIMEOUT", "VANTOR_HOST_HOLD", "VANTOR_KEYS_DOWN",
             "VANTOR_SPEECH_REALTIME", "VANTOR_DOWNLOAD_TIMEOUT"}


def _read():
    found = set()
    for path in SOURCES:
        with open(path, encoding="utf-8") as f:
            for m in READ.finditer(f.read()):
                found.add(m.group(1) or m.group(2))
    return sorted(found - NOT_THE_USERS)


VARIABLES = _read()


def test_the_variables_are_found():
    assert {"VANTOR_SMTP_PORT", "VANTOR_SMTP_CAFILE", "VANTOR_TRACEBACK", "APPDATA"} <= set(VARIABLES), VARIABLES


@pytest.mark.parametrize("name", VARIABLES)
def test_the_readme_describes_each_environment_variable(name):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    assert re.search(rf"(?<![A-Z_]){name}(?![A-Z_])", readme), f"README.md does not describe {name}"


def _named(text):
    return set(re.findall(r"`([A-Z][A-Z0-9_]+)`", text))


def test_the_readme_keeps_the_variables_only_tests_set_apart():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    part = readme[readme.index("**Environment variables**"):]
    table = part[part.index("| Variable"):]
    table = table[:table.index("\n\n")]
    for_tests = re.search(r"^Only for tests\b.*?:(.*?)\n\n", part, re.S | re.M)
    assert for_tests, "README.md lists no variables for tests only"
    assert _named(for_tests.group(1)) == FOR_TESTS and FOR_TESTS <= set(VARIABLES)
    users = _named(table)
    assert not users & FOR_TESTS, sorted(users & FOR_TESTS)
    assert set(VARIABLES) - FOR_TESTS <= users, f"README.md's table of variables lacks {sorted(set(VARIABLES) - FOR_TESTS - users)}"
