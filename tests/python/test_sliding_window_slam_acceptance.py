"""The sliding-window back end with its SLAM side (`useAft` with `useSlam`) on the stereo walk the
other acceptance tests replay, in both channel modes: tracked within the time limit, within the
filter's error limit (0.3 % of the distance for stereo), the same outputs twice with the
synchronous channel, and the SLAM map saved at shutdown."""

import dataclasses
import os
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance  # noqa: E402

MODES = {
    "sync": "asyncSlam: false\n",
    # The worker thread with up to two messages pending or in work.
    "async": "asyncSlam: true\nmaxPendingSlamResults: 2\n",
}


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each run once per module: (channel mode, repetition) -> (metrics, its folder)."""
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    base = acceptance.short_cases()["stereo-pinhole"]
    done = {}

    def run(mode, repetition=0):
        key = (mode, repetition)
        if key not in done:
            folder = tmp_path_factory.mktemp(f"{mode}-{repetition}")
            name = f"stereo-pinhole-sliding-window-slam-{mode}"
            config = base.config + "useAft: true\nuseSlam: true\n" + MODES[mode] + f"mapSavePath: {folder}/map._\n"
            # Same recording as the filter's walk: only the engine settings differ.
            case = dataclasses.replace(base, name=name, config=config)
            metrics = acceptance.run_case(case, str(BUILD), str(RECORDINGS), str(folder))
            print(acceptance.format_line(name, metrics))
            done[key] = metrics, folder
        return done[key]

    return run


@pytest.mark.parametrize("mode", list(MODES))
def test_the_window_with_slam_is_tracking_soon_after_the_first_motion(mode, runs):
    metrics, _ = runs(mode)
    assert metrics["trackingDelay"] is not None
    assert metrics["trackingDelay"] <= acceptance.short_cases()["stereo-pinhole"].tracking_delay_limit
    assert metrics["trackingFraction"] == 1.0


@pytest.mark.parametrize("mode", list(MODES))
def test_the_window_with_slam_is_within_the_filters_error_limit(mode, runs):
    metrics, _ = runs(mode)
    limit = acceptance.short_cases()["stereo-pinhole"].ate_percent_limit
    assert metrics["atePercent"] <= limit, metrics["atePercent"]


@pytest.mark.parametrize("mode", list(MODES))
def test_the_slam_map_is_saved_at_shutdown(mode, runs):
    _, folder = runs(mode)
    assert (folder / "map.bin").stat().st_size > 0


def test_the_synchronous_channel_gives_the_same_outputs_and_map_twice(runs):
    (first, first_folder), (second, second_folder) = runs("sync", 0), runs("sync", 1)
    assert pathlib.Path(first["outputFile"]).read_bytes() == pathlib.Path(second["outputFile"]).read_bytes()
    assert (first_folder / "map.bin").read_bytes() == (second_folder / "map.bin").read_bytes()


def test_the_summary_counts_the_loops_of_the_window_with_slam(runs):
    metrics, _ = runs("sync")
    found = re.search(r"(\d+) loop closures? applied, (\d+) refused, \d+ relocalisations?", metrics["replaySummary"])
    assert found, metrics["replaySummary"]
