"""`python -m vantorhost` and the `vantorhost` program: the host runner."""
import _signal
import sys

# The stop signals are taken first of all, before anything more is loaded: one that comes
# now is noted, and stops the run once its handlers are set (see run_stop). One that the
# run was started with ignored stays ignored (a run under `nohup` outlives its terminal, a
# script's `cmd &` is not stopped by the terminal's Ctrl-C).
_EARLY = []


def _noted(signum, frame):
    _EARLY.append(signum)


for _stop in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP, _signal.SIGQUIT):
    if _signal.getsignal(_stop) != _signal.SIG_IGN:
        _signal.signal(_stop, _noted)


def run():
    """The runner, its stop signals taken from the start (a signal while it loads ends it
    with its one line too: nothing is made yet)."""
    from . import run_stop
    try:
        run_stop.begin(early=_EARLY)
        run_stop.reached("load")
        from .runner import main
    except BaseException:  # (a library that turned the stop into an error of its own: the stop)
        if run_stop.stopped() is None:
            raise
        return run_stop.stopped_early()
    return main()


if __name__ == "__main__":
    sys.exit(run())
