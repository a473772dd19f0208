"""The extension module loads and reaches the shared library it links."""

import os
import pathlib
import subprocess
import sys

import pytest

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
MODULE_DIR = BUILD / "wrappers" / "oak" / "python"


def module_path():
    found = sorted(MODULE_DIR.glob("orvanta_native*.so"))
    if not found:
        pytest.skip(f"orvanta_native is not built in {MODULE_DIR}")
    return found[0]


def test_module_reports_the_library_version():
    module_path()
    code = "import orvanta_native as m; print(m.__version__, m.HEADER_VERSION)"
    out = subprocess.run([sys.executable, "-c", code], cwd=MODULE_DIR, capture_output=True, text=True, check=True)
    library, header = out.stdout.split()
    assert library == header
    assert library.count(".") == 2


def test_module_links_the_shared_library_not_a_copy():
    path = module_path()
    needed = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    assert "liborvanta.so" in needed


def test_camera_plugin_reports_and_builds_through_the_library():
    # A second static copy of the engine's code in the module would define
    # these itself instead of taking them from liborvanta.
    path = module_path()
    imported = subprocess.run(["nm", "-D", "--undefined-only", "-C", str(path)],
                              capture_output=True, text=True, check=True).stdout
    for name in ("orvanta::throwReportedError(", "orvanta::warn(", "orvanta::buildPollingSession("):
        assert name in imported, name


def test_library_exports_only_the_public_interface():
    library = BUILD / "src" / "liborvanta.so"
    if not library.exists():
        pytest.skip(f"{library} is not built")
    symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", str(library)],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    names = [line.split(" ", 2)[2] for line in symbols if line.count(" ") >= 2]
    internal = ("util::", "tracker::", "odometry::", "api::", "slam::", "parameters::", "consensus::", "recorder::")
    leaked = [name for name in names if name.startswith(internal)]
    assert not leaked, leaked[:5]
    assert any(name.startswith("orvanta::Vio::builder") for name in names)
    assert any(name.startswith("orvanta::getSdkVersion") for name in names)
