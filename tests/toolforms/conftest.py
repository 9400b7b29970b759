import pytest

from tkwidgets import dialog_maker
from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def tf(xvfb):
    from vantorpy import toolforms
    return toolforms


@pytest.fixture
def opened(tf, host):  # noqa: F811
    """Makes tool dialogs by class name and destroys any left open."""
    with dialog_maker(tf) as make:
        yield make
