"""The sliding-window back end (`useAft`) on the filter back end's acceptance walks, through the
replay: tracked within the time limit and within the filter's error limits, no less accurate than
the filter on the same recording (within a tenth of its ATE), and deterministic. The 30 s versions are benchmarks
(tools/synthetic/acceptance.py --cases long)."""

import dataclasses
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance, evaluate  # noqa: E402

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
    # Both on the same images. On the stereo walk the two are level: the window's ATE is 5 %
    # above the filter's (0.136 against 0.130 % of the distance) and its RPE over 1 m lower; on
    # the mono walk the window's ATE is under half the filter's. A window that loses its way
    # shows far beyond the 10 % margin.
    window, filter_run = runs(base + SUFFIX), runs(base)
    assert window["ateRmse"] <= 1.1 * filter_run["ateRmse"], (window["ateRmse"], filter_run["ateRmse"])


def test_sliding_window_gives_the_same_outputs_twice(runs):
    first, second = runs("mono-pinhole" + SUFFIX, 0), runs("mono-pinhole" + SUFFIX, 1)
    assert pathlib.Path(first["outputFile"]).read_bytes() == pathlib.Path(second["outputFile"]).read_bytes()



def test_the_window_holds_a_mono_walks_scale_with_a_consumer_imu(tmp_path):
    # Only the IMU tells a mono camera's scale. The `sliding-window` set's visual noise and bias
    # priors suit the default (far too quiet) IMU keys: with a consumer IMU's datasheet keys alone
    # the reprojections outweighed the IMU and the scale stayed where the first triangulations
    # put it, 35 % off on this walk (3.4 % with the README's mono configuration, which also
    # widens the bias priors to a consumer IMU's).
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    base = acceptance.short_cases()["mono-pinhole"]
    config = ROOT / "bench" / "vio_quality" / "sliding-window-consumer-imu-mono.yaml"
    case = dataclasses.replace(base, name="mono-consumer-imu-sliding-window", extra=["--imu-grade", "consumer"],
                               config=config.read_text(encoding="utf-8"))
    metrics = acceptance.run_case(case, str(BUILD), str(RECORDINGS), str(tmp_path))
    truth = evaluate.read_ground_truth(metrics["recording"])
    estimate = evaluate.read_estimate(metrics["outputFile"])
    sim3 = evaluate.evaluate(estimate, truth, alignment="sim3", tracking_only=True, rpe_distances=())
    assert abs(sim3["scaleError"]) < 0.06, sim3["scaleError"]
