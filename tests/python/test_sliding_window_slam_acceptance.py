"""The sliding-window back end with its SLAM side (`useAft` with `useSlam`) on the stereo walk the
other acceptance tests replay, in both channel modes: tracked within the time limit, within the
filter's error limit (0.3 % of the distance for stereo), the same outputs twice with the
synchronous channel, and the SLAM map saved at shutdown."""

import dataclasses
import os
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance, evaluate  # noqa: E402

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


def largest_step_and_ate(metrics):
    """The largest frame-to-frame change of the SE(3)-aligned position error, and the ATE (metres)."""
    truth = evaluate.read_ground_truth(metrics["recording"])
    estimate = evaluate.read_estimate(metrics["outputFile"])
    tracked = np.array([status == evaluate.TRACKING for status in estimate.status])
    matched, reference = evaluate.associate(estimate.select(tracked), truth)
    error = evaluate.align(matched.position, reference.position, "se3").apply(matched.position) - reference.position
    steps = np.linalg.norm(np.diff(error, axis=0), axis=1)
    return float(steps.max()), float(np.sqrt(np.mean(np.sum(error ** 2, axis=1))))


def test_a_mono_window_takes_slams_answers_without_stepping(tmp_path):
    # A mono map's answers move the window by the map's own scale noise: taken whole and output
    # at once, each stepped the outputs by centimetres. Taking half of each correction and
    # easing the outputs onto the moved window keeps every step under 3 cm on this walk
    # without losing accuracy.
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    base = acceptance.short_cases()["mono-pinhole"]
    config = (ROOT / "bench" / "vio_quality" / "sliding-window-consumer-imu-mono-slam-start-10.yaml").read_text(
        encoding="utf-8") + "asyncSlam: false\n"
    eased = "slamCorrectionShare: 0.5\nwindowOutputFollowShare: 0.25\n"
    results = {}
    for name, extra in (("whole", ""), ("eased", eased)):
        # The bench's phone-like mono walk (frame rate, IMU, pixel noise), shortened.
        case = dataclasses.replace(base, name=f"mono-consumer-imu-window-slam-{name}", seconds=20.0, seed=11,
                                   size=(640, 400), still_seconds=2.0, config=config + extra,
                                   extra=["--imu-grade", "consumer", "--fps", "20", "--imu-rate", "200",
                                          "--image-noise", "1"])
        folder = tmp_path / name
        folder.mkdir()
        metrics = acceptance.run_case(case, str(BUILD), str(RECORDINGS), str(folder))
        results[name] = largest_step_and_ate(metrics)
        print(name, results[name])
    (whole_step, whole_ate), (eased_step, eased_ate) = results["whole"], results["eased"]
    assert eased_step < 0.03, eased_step
    assert eased_step < whole_step, (eased_step, whole_step)
    assert eased_ate < 1.1 * whole_ate, (eased_ate, whole_ate)
