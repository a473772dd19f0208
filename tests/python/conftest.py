"""The built Python module and its test helper module, for the tests here, and the synthetic
recordings they share."""

import faulthandler
import os
import pathlib
import signal
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
MODULE_DIR = BUILD / "wrappers" / "oak" / "python"
# Generated recordings, each rendered once for every test file and worker (and kept for later
# runs until the generator changes).
RECORDINGS = BUILD / "synthetic" / "recordings"
# Under xdist every core already runs a worker: recordings render in the worker's own process.
if "PYTEST_XDIST_WORKER" in os.environ:
    os.environ.setdefault("ORVANTA_RENDER_JOBS", "1")

# The package `orvanta` and orvanta_native sit side by side in the build.
if MODULE_DIR.is_dir() and str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))
if str(ROOT / "tools") not in sys.path:
    sys.path.insert(0, str(ROOT / "tools"))


def synthetic_recording(*arguments):
    """The folder tools/synthetic/generate.py writes with these arguments (all but --out). Other
    tests may read the same folder: copy it before changing anything in it."""
    from synthetic import recording_cache
    return pathlib.Path(recording_cache.generated_recording(str(RECORDINGS), arguments))


# The longest test takes well under a minute on two busy cores, a recording that other workers
# wait for a few minutes; a test still running after this has hung.
TEST_TIME_LIMIT_SECONDS = float(os.environ.get("ORVANTA_TEST_TIME_LIMIT_SECONDS", "480"))
# Where the watchdog writes the stacks: standard error as it was before capturing.
_watchdog_stream = None


def pytest_configure(config):
    """A test that hangs ends its process with every Python thread's stack written out: under
    xdist the worker's end is reported as a crash in that test and a new worker takes the rest;
    alone, the run fails. A timer signal with its default action does this without the
    interpreter lock, so a hang that holds the lock (an engine thread waiting on Python) ends
    too."""
    global _watchdog_stream
    if TEST_TIME_LIMIT_SECONDS <= 0 or _watchdog_stream is not None:
        return
    _watchdog_stream = os.fdopen(os.dup(sys.__stderr__.fileno()), "w")
    # The stacks first, then the signal's default action (the process ends).
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    faulthandler.register(signal.SIGALRM, file=_watchdog_stream, all_threads=True, chain=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Arms the watchdog for the test's setup, call and teardown."""
    if _watchdog_stream is None:
        yield
        return
    signal.setitimer(signal.ITIMER_REAL, TEST_TIME_LIMIT_SECONDS)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
