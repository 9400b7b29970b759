"""Running a test's coroutine with a deadline, and waiting for a condition."""
import asyncio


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
