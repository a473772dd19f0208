"""The built Python module and its test helper module, for the tests here."""

import os
import pathlib
import sys

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
MODULE_DIR = BUILD / "wrappers" / "oak" / "python"

# The package `orvanta` and orvanta_native sit side by side in the build.
if MODULE_DIR.is_dir() and str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))
