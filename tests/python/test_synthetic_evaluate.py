"""The trajectory evaluator: zero for the ground truth itself, the right numbers for known
offsets, rotations and scale errors, and the same result from both input formats."""
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.evaluate import EvaluationError, Poses, evaluate, main  # noqa: E402
from synthetic.generate import Options, generate  # noqa: E402
from synthetic.rotation import axis_angle_matrix, matrix_to_quaternion, quaternion_to_matrix  # noqa: E402
from synthetic.scenarios import build_trajectory  # noqa: E402

EVALUATE = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "synthetic", "evaluate.py")


def poses_of(times, positions, rotations, status=None):
    return Poses(times, positions, [matrix_to_quaternion(r) for r in rotations], status)


def figure_eight(rate=10.0, seconds=20.0):
    trajectory = build_trajectory("figure8", still_seconds=0.0, ramp_seconds=0.0)
    truth = trajectory.sample(np.arange(0.0, seconds, 1.0 / rate))
    return poses_of(truth.time, truth.position, truth.rotation)


def transformed(poses, rotation=np.eye(3), translation=(0.0, 0.0, 0.0), scale=1.0):
    rotations = [rotation @ r for r in quaternion_to_matrix(poses.orientation)]
    return poses_of(poses.time, scale * poses.position @ rotation.T + translation, rotations, poses.status)


def test_ground_truth_of_a_recording_scores_zero(tmp_path):
    folder = tmp_path / "rec"
    generate(Options(scenario="walk", out=str(folder), seconds=6.0, width=32, height=20,
                     texel_size=0.05, supersample=1, video="png", still_seconds=0.5,
                     ramp_seconds=0.5, imu_rate=200.0))
    plot = tmp_path / "evaluation.png"
    result = subprocess.run(["/usr/bin/python3", EVALUATE, "--groundtruth", str(folder),
                             "--estimate", str(folder / "groundtruth.jsonl"), "--json",
                             "--plot", str(plot)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    metrics = json.loads(result.stdout)
    assert metrics["ateRmse"] < 1e-9 and metrics["ateRotationRmseDegrees"] < 1e-5
    assert metrics["matchedPoses"] == 1201 and metrics["frames"] == 181
    assert metrics["rpe"]["1m"]["segments"] > 100 and metrics["rpe"]["1m"]["translationRmse"] < 1e-9
    assert metrics["rpe"]["10m"]["segments"] == 0 and metrics["rpe"]["10m"]["translationRmse"] is None
    assert abs(metrics["scaleError"]) < 1e-9
    assert metrics["trackingFraction"] == 1.0
    assert cv2.imread(str(plot)) is not None
    text = subprocess.run(["/usr/bin/python3", EVALUATE, "--groundtruth", str(folder),
                           "--estimate", str(folder / "groundtruth.jsonl")],
                          capture_output=True, text=True, timeout=60).stdout
    assert "ATE RMSE: 0.0000 m" in text and "RPE 10m: n/a" in text


YAW = axis_angle_matrix([0.0, 0.0, np.radians(30.0)])
ROLL = axis_angle_matrix([np.radians(5.0), 0.0, 0.0])


@pytest.mark.parametrize("alignment, rotation, translation, expected", [
    ("none", np.eye(3), (0.3, -0.4, 0.0), 0.5),
    ("4dof", YAW, (2.0, -1.0, 0.7), 0.0),
    ("se3", ROLL @ YAW, (2.0, -1.0, 0.7), 0.0),
    ("sim3", ROLL @ YAW, (2.0, -1.0, 0.7), 0.0),
])
def test_rigid_offsets(alignment, rotation, translation, expected):
    truth = figure_eight()
    metrics = evaluate(transformed(truth, rotation, translation), truth, alignment)
    assert metrics["ateRmse"] == pytest.approx(expected, abs=1e-9)
    assert metrics["rpe"]["1m"]["translationRmse"] == pytest.approx(0.0, abs=1e-9)
    assert metrics["scaleError"] == pytest.approx(0.0, abs=1e-9)


def test_yaw_alignment_keeps_gravity():
    """A tilt is an error for VIO: the 4-DoF alignment must not remove it, SE(3) does."""
    truth = figure_eight()
    tilted = transformed(truth, ROLL)
    assert evaluate(tilted, truth, "4dof")["ateRmse"] > 0.05
    assert evaluate(tilted, truth, "4dof")["ateRotationRmseDegrees"] == pytest.approx(5.0, abs=0.05)
    assert evaluate(tilted, truth, "se3")["ateRmse"] == pytest.approx(0.0, abs=1e-9)


def test_zero_mean_vertical_error_is_measured_in_full():
    truth = figure_eight()
    wobble = truth.position.copy()
    wobble[:, 2] += 0.02 * (-1.0) ** np.arange(len(wobble))
    estimate = Poses(truth.time, wobble, truth.orientation)
    assert evaluate(estimate, truth, "4dof")["ateRmse"] == pytest.approx(0.02, abs=1e-12)


def test_known_scale_error():
    times = np.arange(0.0, 30.0, 0.1)
    positions = np.stack([times, np.zeros_like(times), np.full_like(times, 1.5)], axis=1)
    truth = poses_of(times, positions, [axis_angle_matrix([0, 0, 0.3])] * len(times))
    estimate = transformed(truth, scale=1.05)
    metrics = evaluate(estimate, truth, "4dof")
    assert metrics["scaleError"] == pytest.approx(0.05, abs=1e-9)
    for name, distance in (("1m", 1.0), ("10m", 10.0)):
        rpe = metrics["rpe"][name]
        assert rpe["translationRmse"] == pytest.approx(0.05 * distance, rel=1e-6)
        assert rpe["translationPercent"] == pytest.approx(5.0, rel=1e-6)
        assert rpe["segments"] == len(times) - int(round(distance * 10))
    assert metrics["ateRmse"] == pytest.approx(0.05 * np.std(times), rel=1e-9)
    assert evaluate(estimate, truth, "sim3")["ateRmse"] == pytest.approx(0.0, abs=1e-9)


def test_estimates_between_ground_truth_samples_are_interpolated():
    trajectory = build_trajectory("walk", still_seconds=0.0, ramp_seconds=0.0)
    dense = trajectory.sample(np.arange(0.0, 10.0, 0.01))
    truth = poses_of(dense.time, dense.position, dense.rotation)
    between = trajectory.sample(np.arange(0.0037, 12.0, 0.05))  # runs past the ground truth
    estimate = poses_of(between.time, between.position, between.rotation)
    metrics = evaluate(estimate, truth, "none")
    assert metrics["matchedPoses"] == 200
    assert metrics["ateRmse"] < 5e-5 and metrics["ateRotationRmseDegrees"] < 5e-3
    late = poses_of(between.time + 0.5, between.position, between.rotation)
    assert evaluate(late, truth, "none", time_offset=-0.5)["ateRmse"] < 5e-5
    assert evaluate(late, truth, "none")["ateRmse"] > 0.1


def write_outputs(path, poses, statuses):
    """Output lines as the engine renders them, inside a recording with other line kinds."""
    with open(path, "w") as stream:
        stream.write('{"sdkVersion":"1.53.1","version":"1.0.0"}\n')
        for t, p, q, status in zip(poses.time, poses.position, poses.orientation, statuses):
            stream.write(json.dumps({"time": t, "sensor": {"type": "gyroscope", "values": [0, 0, 0]}}) + "\n")
            stream.write(json.dumps({"frames": [{"cameraInd": 0}], "number": 0, "time": t}) + "\n")
            stream.write(json.dumps({
                "acceleration": {"x": 0.0, "y": 0.0, "z": 0.0},
                "orientation": {"w": q[3], "x": q[0], "y": q[1], "z": q[2]},
                "position": {"x": p[0], "y": p[1], "z": p[2]},
                "positionCovariance": [[0.0] * 3] * 3, "status": status, "time": t,
                "velocity": {"x": 0.0, "y": 0.0, "z": 0.0}}, separators=(",", ":"), sort_keys=True) + "\n")


def test_output_lines_and_csv_give_the_same_metrics(tmp_path):
    truth = figure_eight()
    estimate = transformed(truth, YAW, (1.0, 2.0, 0.0), scale=1.02)
    statuses = ["INIT"] * 10 + ["TRACKING"] * (len(truth.time) - 30) + ["LOST_TRACKING"] * 20
    broken = estimate.position.copy()
    broken[:10] += 50.0  # poses while initialising must not count
    broken[-20:] -= 50.0
    estimate = Poses(estimate.time, broken, estimate.orientation, statuses)
    truth_path, lines_path, csv_path = tmp_path / "truth.jsonl", tmp_path / "out.jsonl", tmp_path / "out.csv"
    with open(truth_path, "w") as stream:
        for t, p, q in zip(truth.time, truth.position, truth.orientation):
            stream.write(json.dumps({"time": t, "position": dict(zip("xyz", p)),
                                     "orientation": dict(zip("xyzw", q))}) + "\n")
    write_outputs(lines_path, estimate, statuses)
    with open(csv_path, "w") as stream:
        stream.write("time,x,y,z,qx,qy,qz,qw,status\n")
        for t, p, q, s in zip(estimate.time, estimate.position, estimate.orientation, statuses):
            stream.write(",".join(repr(float(v)) for v in [t, *p, *q]) + f",{s}\n")
    results = []
    for path in (lines_path, csv_path):
        result = subprocess.run(["/usr/bin/python3", EVALUATE, "--groundtruth", str(truth_path),
                                 "--estimate", str(path), "--json", "--frames", str(len(truth.time))],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        results.append(json.loads(result.stdout))
    assert results[0] == results[1]
    assert results[0]["matchedPoses"] == len(truth.time) - 30
    assert results[0]["trackingFraction"] == pytest.approx((len(truth.time) - 30) / len(truth.time))
    assert results[0]["scaleError"] == pytest.approx(0.02, abs=1e-9)
    everything = evaluate(estimate, truth, "4dof", tracking_only=False)
    assert everything["ateRmse"] > 10.0


@pytest.mark.parametrize("content, message", [
    ('{"sdkVersion":"1.53.1","version":"1.0.0"}\n', "no poses found"),
    ('{"time":1}\n{"time":2}\n{not json\n', "out.jsonl:3: not JSON"),
    ('{"time":1,"position":{"x":1},"orientation":{"x":0,"y":0,"z":0,"w":1}}\n', "malformed pose"),
])
def test_unusable_estimates_are_reported(tmp_path, capsys, content, message):
    truth_path = tmp_path / "truth.jsonl"
    truth_path.write_text('{"time":0,"position":{"x":0,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}}\n'
                          '{"time":1,"position":{"x":1,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}}\n')
    estimate = tmp_path / "out.jsonl"
    estimate.write_text(content)
    assert main(["--groundtruth", str(truth_path), "--estimate", str(estimate)]) == 1
    assert message in capsys.readouterr().err


def test_estimate_outside_the_ground_truth_is_reported():
    truth = figure_eight()
    late = Poses(truth.time + 100.0, truth.position, truth.orientation)
    with pytest.raises(EvaluationError, match="overlap the ground truth"):
        evaluate(late, truth)
