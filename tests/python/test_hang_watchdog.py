"""A test that hangs fails the run with every thread's stack, alone and under xdist, even when
it holds the interpreter lock."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent

HANGING_TESTS = '''
import ctypes
import threading


def test_waits_forever():
    threading.Event().wait()


def test_sleeps_in_c_holding_the_interpreter_lock():
    ctypes.PyDLL(None).sleep(1000)


def test_after_the_hangs():
    pass
'''


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["alone", "xdist"])
def test_a_hanging_test_fails_with_its_stack(tmp_path, workers):
    (tmp_path / "test_hangs.py").write_text(HANGING_TESTS)
    environment = dict(os.environ, ORVANTA_TEST_TIME_LIMIT_SECONDS="2",
                       PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    # conftest.py as a plugin: the temporary folder is outside tests/python.
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider", *workers,
                          "test_hangs.py"], cwd=tmp_path, env=environment, capture_output=True, text=True,
                         timeout=120)
    output = run.stdout + run.stderr
    assert run.returncode != 0, output
    assert "test_waits_forever" in output, output
    if workers:
        # Each hang ends its worker; a new one runs the test after them.
        assert "crashed while running 'test_hangs.py::test_waits_forever'" in output, output
        assert "crashed while running 'test_hangs.py::test_sleeps_in_c_holding_the_interpreter_lock'" in output, output
        assert "2 failed, 1 passed" in output, output
