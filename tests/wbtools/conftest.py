import pytest

from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def cmds(host):  # noqa: F811
    """The workbook-command module over a fresh stand-in Excel."""
    import vantorpy.vantorpy as commands
    return commands
