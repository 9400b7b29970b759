import pytest

from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def cmds(host):  # noqa: F811
    """The workbook-command module over a fresh stand-in Excel."""
    import vantorpy.vantorpy as commands
    return commands


def boxes(script):
    """Texts of the message boxes shown so far."""
    return [m["text"] for m in script.STATE.messages]
