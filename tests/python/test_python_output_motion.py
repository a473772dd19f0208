"""The motion of a replayed synthetic walk's outputs as Python sees it, against the recording's
ground truth: the acceleration in world axes with gravity taken out."""

import json

import numpy as np
import pytest

from conftest import synthetic_recording
from python_module_support import import_native


def ground_truth_acceleration(recording):
    """Times and world accelerations of the ground truth, by central differences of its velocities."""
    rows = [json.loads(line) for line in (recording / "groundtruth.jsonl").read_text().splitlines()]
    time = np.array([row["time"] for row in rows])
    velocity = np.array([[row["velocity"][axis] for axis in "xyz"] for row in rows])
    return time, np.gradient(velocity, time, axis=0)


def test_output_acceleration_is_the_world_acceleration_without_gravity():
    native, _ = import_native()
    # The recording of the replay test beside this one: no second generation.
    recording = synthetic_recording("--scenario", "walk", "--seconds", "4.0", "--still-seconds", "0.5", "--width", "64",
                                    "--height", "48", "--video", "png")
    outputs = []
    replay = native.Replay(str(recording))
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(lambda out: outputs.append(
        (out.pose.time, out.status.name, np.array([out.acceleration.x, out.acceleration.y, out.acceleration.z]),
         json.loads(out.asJson())["acceleration"])))
    replay.runReplay()
    replay.close()

    tracking = [(t, a, j) for t, status, a, j in outputs if status == "TRACKING"]
    assert len(tracking) > 60
    for _, a, j in tracking:
        assert (j["x"], j["y"], j["z"]) == pytest.approx(tuple(a), abs=1e-9)
    time, truth = ground_truth_acceleration(recording)
    estimate = np.array([a for _, a, _ in tracking])
    expected = np.array([np.interp(t, time, truth[:, axis]) for t, _, _ in tracking for axis in range(3)])
    expected = expected.reshape(-1, 3)
    # The world's heading is the estimator's own: compare what a turn about the vertical keeps.
    vertical_error = np.abs(estimate[:, 2] - expected[:, 2])
    horizontal_error = np.abs(np.linalg.norm(estimate[:, :2], axis=1) - np.linalg.norm(expected[:, :2], axis=1))
    scale = np.median(np.linalg.norm(expected, axis=1))
    assert scale > 0.2, "the walk accelerates"
    assert np.median(vertical_error) < 0.25 * scale, (np.median(vertical_error), scale)
    assert np.median(horizontal_error) < 0.25 * scale, (np.median(horizontal_error), scale)
