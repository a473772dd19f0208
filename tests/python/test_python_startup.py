"""Start-up of the Python module: the interpreter check, names and layout, the
package `orvanta` and its installed form."""

import subprocess
import sys

import pytest

from conftest import BUILD
from python_module_support import import_native, run_python

MESSAGE = ("Python version mismatch: module was compiled for Python {built}, but the interpreter version is "
           "incompatible: {running}.")


@pytest.mark.parametrize("built, running, accepted", [
    ("3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", "3.11", True),
    ("3.13", "3.13.0", True),
    ("3.13", "3.13.5+", True),
    ("3.11", "3.12.4", False),
    ("3.13", "3.14.0", False),
    ("3.13", "3.130", False),
    ("3.1", "3.11.2", False),
    ("3.11", "3.1", False),
    ("3.11", "", False),
])
def test_interpreter_version_check(built, running, accepted):
    _, testing = import_native()
    message = testing.interpreterVersionMismatch(built, running)
    assert message == ("" if accepted else MESSAGE.format(built=built, running=running))


def test_module_imports_into_this_interpreter_and_keeps_its_name():
    native, _ = import_native()
    assert native.__name__ == "orvanta_native"
    assert native.__doc__ is None


def test_classes_report_the_package_as_their_module():
    native, _ = import_native()
    for name in ("TrackingStatus", "Vector3d", "Pose", "GnssVioOutput", "FeaturePointVector", "Camera", "CameraPose",
                 "VioOutput", "Bitmap", "Frame", "Replay"):
        assert getattr(native, name).__module__ == "orvanta", name


def test_enum_members_stay_in_their_class():
    native, _ = import_native()
    assert native.TrackingStatus.TRACKING is not None
    assert not hasattr(native, "TRACKING")
    assert not hasattr(native, "GRAY16")


def test_package_exposes_the_module_classes_under_their_reported_names():
    native, _ = import_native()
    import orvanta
    for name in ("TrackingStatus", "Pose", "Replay", "Frame", "Bitmap"):
        assert getattr(orvanta, name) is getattr(native, name)
    assert orvanta.__version__ == native.__version__


def test_docstrings_that_users_see():
    native, _ = import_native()
    assert native.Frame.__doc__ == "A camera frame with a pose"
    assert native.Pose.__doc__.endswith("for exact poses of the cameras. ")
    assert native.Replay.__doc__ == "Replay previously recorded data"
    assert native.WgsCoordinates.__doc__ is None


def test_installed_package_imports_from_its_own_folder(tmp_path):
    import_native()
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=60)
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    site = prefix / "lib" / f"python{version}" / "dist-packages"
    code = ("import orvanta, orvanta_native; print(orvanta_native.__file__); "
            "print(orvanta.Pose.fromMatrix(2.0, [[1,0,0,4],[0,1,0,5],[0,0,1,6],[0,0,0,1]]).position.z)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20, cwd=tmp_path,
                            env={"PYTHONPATH": str(site), "PATH": "/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    module_file, z = result.stdout.split()
    assert module_file.startswith(str(site))
    assert float(z) == 6.0


def test_enum_members_pickle_through_the_package():
    result = run_python("import pickle, orvanta; s = pickle.loads(pickle.dumps(orvanta.GnssVioOutputStatus.VPS)); "
                        "print(s == orvanta.GnssVioOutputStatus.VPS, s.name)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "VPS"]


@pytest.mark.parametrize("statement", ["import orvanta", "import orvanta_native"])
def test_import_without_numpy_names_numpy_and_the_interpreter(statement):
    # None in sys.modules makes `import numpy` fail as if it were missing.
    result = run_python(f"import sys\nsys.modules['numpy'] = None\n{statement}\n")
    assert result.returncode != 0
    version = sys.version.split()[0]
    last = result.stderr.strip().splitlines()[-1]
    assert last == (f"ImportError: Orvanta error: orvanta_native needs numpy, which the Python at {sys.executable} "
                    f"(version {version}) cannot import: import of numpy halted; None in sys.modules")
    assert "direct cause of the following exception" in result.stderr  # the original error is kept


def test_missing_numpy_message_without_an_executable():
    _, testing = import_native()
    assert testing.missingNumpyMessage("", "3.11.2", "No module named 'numpy'") == (
        "Orvanta error: orvanta_native needs numpy, which this Python (version 3.11.2) cannot import: "
        "No module named 'numpy'")


def test_star_import_brings_the_module_names_only():
    native, _ = import_native()
    import orvanta
    names = {}
    exec("from orvanta import *", names)
    names.pop("__builtins__")
    assert all(name.isidentifier() for name in orvanta.__all__)
    assert set(names) == set(orvanta.__all__)
    for view in ("ItemsView[str, str]", "KeysView[str]", "ValuesView[str]"):
        assert hasattr(native, view)  # the bound map's views stay in the module
        assert view not in names
    assert {"Replay", "VioOutput", "StringStringMap", "calibration", "depthai"} <= set(names)
    assert names["Replay"] is native.Replay
    assert "HEADER_VERSION" not in names and orvanta.HEADER_VERSION == native.HEADER_VERSION
