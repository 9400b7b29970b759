import pytest

from tkwidgets import alive
from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def pf(xvfb):
    from vantorpy import plotforms
    return plotforms


@pytest.fixture
def opened(pf, host):
    """Makes chart dialogs by class name and destroys any left open."""
    made = []

    def make(cls_name):
        d = getattr(pf, cls_name)()
        made.append(d)
        return d

    yield make
    for d in made:
        if alive(d):
            d.dialog.destroy()
