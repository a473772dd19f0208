"""The whole engine on short synthetic walks: accuracy against ground truth and time to TRACKING.

Most recordings start with two seconds standing still; one starts moving, so that a slow start
shows in its time to TRACKING. The engine runs with default settings, but for a case that skips
the first frames and one whose cameras go dark for 2 s while walking, tracked through the gap with
a longer data-gap scale; one rig has lenses of very different focal lengths, whose stereo pairs
never match. The 30 s versions of these
runs are benchmarks (scripts/bench.sh).
"""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance  # noqa: E402


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """Each case replayed once per module (the engine gives the same outputs each time): case
    name -> metrics. Several tests judge the stereo walk's one replay."""
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    done = {}

    def replay(name):
        if name not in done:
            metrics = acceptance.run_case(acceptance.short_cases()[name], str(BUILD), str(RECORDINGS),
                                          str(tmp_path_factory.mktemp(name)))
            print(acceptance.format_line(name, metrics))
            done[name] = metrics
        return done[name]

    return replay


@pytest.mark.parametrize("name", [
    "stereo-pinhole", "mono-pinhole", "stereo-moving-start", "stereo-skipped-first-frames", "stereo-unequal-focals",
    "stereo-blackout"])
def test_short_walk_is_tracked_within_its_error_limit(name, run):
    assert run(name)["failures"] == []


def test_frames_running_late_score_as_on_time_frames_when_the_calibration_says_so(run):
    on_time = run("stereo-pinhole")["ateRmse"]
    late = run("stereo-late-frames")["ateRmse"]
    unknown = run("stereo-late-frames-unknown")["ateRmse"]
    assert late <= 1.15 * on_time
    assert unknown > 1.5 * late


def test_short_stereo_walk_meets_the_jump_and_tilt_goals(run):
    # The short case of bench/python_vio_quality.py, on the acceptance walk.
    sys.path.insert(0, str(ROOT / "bench"))
    import python_vio_quality as quality
    metrics = run("stereo-pinhole")
    scores = quality.score(metrics["recording"], metrics["outputFile"])
    assert scores["jumpMax"] < 0.02, scores
    assert scores["gravityTiltMax"] < 0.3, scores
    assert scores["tracked"] == 1.0


ONCE_SETTINGS = {
    "once": ["visualUpdateTrackOnce: true"],
    # A steady flow, oldest first, with a re-entering track's anchor weighed down by its reuse.
    "steady-anchor": ["visualUpdateTrackOnce: true", "visualUpdateTrackOnceSpread: true",
                      "visualUpdateTrackOnceSteady: true", "visualUpdateTrackOnceSteadyShare: true",
                      "visualUpdateTrackOnceAnchor: true",
                      "visualUpdateReuseInflation: 1"],
}


@pytest.mark.parametrize("label", list(ONCE_SETTINGS))
def test_tracks_used_once_track_the_short_stereo_walk_as_well_as_reused_tracks(run, tmp_path, label):
    # Each observation in one visual update (or a reused anchor weighed down): no less accurate
    # than the default, which shares the oldest observation of a track between its updates.
    default = run("stereo-pinhole")
    case = acceptance.with_settings(acceptance.short_cases()["stereo-pinhole"], ONCE_SETTINGS[label],
                                    f"stereo-pinhole-track-{label}")
    once = acceptance.run_case(case, str(BUILD), str(RECORDINGS), str(tmp_path))
    print(acceptance.format_line(case.name, once))
    assert once["failures"] == []
    assert once["ateRmse"] <= 1.1 * default["ateRmse"]
