"""The built Python module and its test helper module, for the tests here, and the synthetic
recordings they share."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
MODULE_DIR = BUILD / "wrappers" / "oak" / "python"
# Generated recordings, each rendered once for every test file and worker (and kept for later
# runs until the generator changes).
RECORDINGS = BUILD / "synthetic" / "recordings"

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
