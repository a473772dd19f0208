"""Shared helpers of the tests of the Python module."""

import os
import subprocess
import sys

import pytest

from conftest import BUILD, MODULE_DIR


def import_native():
    """orvanta_native and its test helper module, or a skip when not built."""
    if not list(MODULE_DIR.glob("orvanta_native.*so")):
        pytest.skip(f"orvanta_native is not built in {MODULE_DIR}")
    if not list(MODULE_DIR.glob("orvanta_native_testing.*so")):
        pytest.skip(f"orvanta_native_testing is not built in {MODULE_DIR}")
    import orvanta_native
    import orvanta_native_testing
    return orvanta_native, orvanta_native_testing


def run_python(code, timeout=20, env_extra=None, cwd=None):
    """Runs code in a fresh /usr/bin/python3 that finds the built module."""
    import_native()
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=cwd)


CALIBRATION = """{"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
  "focalLengthX": 40, "focalLengthY": 40, "principalPointX": 24, "principalPointY": 16,
  "imageWidth": 48, "imageHeight": 32}]}"""
