import pytest

from fkhelp import alive
from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def fk(xvfb):
    from vantorpy import formkit
    return formkit


@pytest.fixture
def dialogs(fk, host):
    """Makes dialogs (ChartDialogBase or a subclass) and destroys any left open."""
    made = []

    def make(*args, cls=None, **kwargs):
        cls = cls or fk.ChartDialogBase
        if not args and not kwargs and cls is fk.ChartDialogBase:
            args = ("测试",)
        d = cls(*args, **kwargs)
        made.append(d)
        return d

    yield make
    for d in made:
        if alive(d):
            d.dialog.destroy()

