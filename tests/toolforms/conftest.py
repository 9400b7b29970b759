import pytest

from tkwidgets import alive
from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def tf(xvfb):
    from vantorpy import toolforms
    return toolforms


@pytest.fixture
def opened(tf, host):  # noqa: F811
    """Makes tool dialogs by class name and destroys any left open."""
    made = []

    def make(cls_name):
        d = getattr(tf, cls_name)()
        made.append(d)
        return d

    yield make
    for d in made:
        if alive(d):
            d.dialog.destroy()
