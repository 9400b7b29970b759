"""The quote client against a local web-socket server: helpers to run a test's coroutine
with a deadline and to wait for a condition."""
import asyncio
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


def run(coro, timeout=60):
    """Run a test coroutine on a new event loop, failing it after `timeout` seconds."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def until(check, timeout=10, what="condition"):
    """Poll `check()` until it is true; fails after `timeout` seconds."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if loop.time() > end:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)
