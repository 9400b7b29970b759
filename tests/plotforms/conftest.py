import pytest

from tkwidgets import dialog_maker
from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def pf(xvfb):
    from vantorpy import plotforms
    return plotforms


@pytest.fixture
def opened(pf, host):
    """Makes chart dialogs by class name and destroys any left open."""
    with dialog_maker(pf) as make:
        yield make
