"""Fixtures of the quote client's tests: the module and a cleared host log."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))


@pytest.fixture(scope="session")
def qf():
    import vantorpy.quotefeed as module
    return module


@pytest.fixture
def log():
    import xloil
    xloil.log.clear()
    return xloil.log
