import pytest

from vantorhost.fixtures import host  # noqa: F401


@pytest.fixture
def fl(xvfb):
    from vantorpy import formlaunch
    return formlaunch
