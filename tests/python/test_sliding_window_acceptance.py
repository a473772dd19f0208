"""The sliding-window back end (`useAft`) on the filter back end's acceptance walks, through the
replay: tracked within the time limit and within the filter's error limits, no less accurate than
the filter on the same recording, and deterministic. The 30 s versions are benchmarks
(tools/synthetic/acceptance.py --cases long)."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance  # noqa: E402

SUFFIX = acceptance.SLIDING_WINDOW_SUFFIX


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each run once per module: (case name, repetition) -> metrics."""
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    done = {}

    def run(name, repetition=0):
        key = (name, repetition)
        if key not in done:
            folder = tmp_path_factory.mktemp(f"{name}-{repetition}")
            metrics = acceptance.run_case(acceptance.short_cases()[name], str(BUILD), str(RECORDINGS), str(folder))
            print(acceptance.format_line(name, metrics))
            done[key] = metrics
        return done[key]

    return run


@pytest.mark.parametrize("base", ["stereo-pinhole", "mono-pinhole"])
def test_sliding_window_is_tracked_within_the_filters_limits(base, runs):
    # TRACKING within 2 s of the first motion; ATE within the filter's acceptance share of the
    # distance travelled (0.3 % for stereo).
    assert runs(base + SUFFIX)["failures"] == []


@pytest.mark.parametrize("base", ["stereo-pinhole", "mono-pinhole"])
def test_sliding_window_is_no_less_accurate_than_the_filter(base, runs):
    window, filter_run = runs(base + SUFFIX), runs(base)
    assert window["ateRmse"] <= filter_run["ateRmse"], (window["ateRmse"], filter_run["ateRmse"])


def test_sliding_window_gives_the_same_outputs_twice(runs):
    first, second = runs("mono-pinhole" + SUFFIX, 0), runs("mono-pinhole" + SUFFIX, 1)
    assert pathlib.Path(first["outputFile"]).read_bytes() == pathlib.Path(second["outputFile"]).read_bytes()
