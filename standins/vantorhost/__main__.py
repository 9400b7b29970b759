"""`python -m vantorhost` and the `vantorhost` program: the host runner."""
import sys


def run():
    """The runner, its stop signals taken from the start (a signal while it loads ends it
    with its one line too: nothing is made yet)."""
    from . import run_stop
    run_stop.begin()
    try:
        run_stop.reached("load")
        from .runner import main
    except BaseException:  # (a library that turned the stop into an error of its own: the stop)
        if run_stop.stopped() is None:
            raise
        return run_stop.stopped_early()
    return main()


if __name__ == "__main__":
    sys.exit(run())
