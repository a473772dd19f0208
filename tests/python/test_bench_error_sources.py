"""The error-source bench splits a run's error into the parts planted in a synthetic estimate."""

import json
import pathlib
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_vio_error_sources as sources  # noqa: E402

RATE = 20.0
SECONDS = 40.0
GYRO_BIAS = np.array([0.001, -0.002, 0.004])
ACCEL_BIAS = np.array([0.03, 0.05, -0.02])


def vector(v):
    return {"x": float(v[0]), "y": float(v[1]), "z": float(v[2])}


def yaw_quaternion(angle):
    return {"w": float(np.cos(angle / 2)), "x": 0.0, "y": 0.0, "z": float(np.sin(angle / 2))}


def walk(curved):
    """Times, positions, velocities and headings of a straight or a circling walk at 1 m/s."""
    t = np.arange(0.0, SECONDS, 1.0 / RATE)
    if curved:
        radius = 3.0
        a = t / radius
        p = np.stack([radius * np.sin(a), radius * (1 - np.cos(a)), 0.1 * np.sin(t)], axis=1)
        v = np.stack([np.cos(a), np.sin(a), 0.1 * np.cos(t)], axis=1)
        return t, p, v, a
    p = np.stack([t, np.zeros_like(t), np.zeros_like(t)], axis=1)
    return t, p, np.tile([1.0, 0.0, 0.0], (len(t), 1)), np.zeros_like(t)


def write_lines(path, lines):
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))


def make_run(tmp_path, curved=False, position_error=None, world_turn=0.0, gyro_error=(0, 0, 0), accel_error=(0, 0, 0)):
    t, p, v, heading = walk(curved)
    folder = tmp_path / "recording"
    folder.mkdir()
    write_lines(folder / "groundtruth.jsonl", [
        {"time": float(t[i]), "position": vector(p[i]), "orientation": yaw_quaternion(heading[i]),
         "velocity": vector(v[i]), "gyroscopeBias": vector(GYRO_BIAS), "accelerometerBias": vector(ACCEL_BIAS)}
        for i in range(len(t))])
    estimated = p + (position_error(t) if position_error else 0.0)
    c, s = np.cos(world_turn), np.sin(world_turn)
    turn = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    estimated = estimated @ turn.T + np.array([5.0, -2.0, 1.0])
    velocity = v @ turn.T
    output = tmp_path / "run.jsonl"
    write_lines(output, [
        {"time": float(t[i]), "status": "TRACKING", "position": vector(estimated[i]),
         "orientation": yaw_quaternion(heading[i] + world_turn), "velocity": vector(velocity[i]),
         "biasMean": {"gyroscopeAdditive": vector(GYRO_BIAS + gyro_error),
                      "accelerometerAdditive": vector(ACCEL_BIAS + accel_error)}}
        for i in range(len(t))])
    return sources.decompose(str(folder), str(output))


def test_an_exact_run_in_a_turned_and_shifted_world_has_no_error(tmp_path):
    # The velocity is compared in the fitted world; compared raw, the turn alone would read as 0.5 m/s.
    result = make_run(tmp_path, curved=True, world_turn=0.5)
    for key in ("ate", "ateSim3", "ateAfterStart", "velocity", "gyroscopeBias", "accelerometerBias",
                "drift1s", "drift5s", "drift10s", "bandSlow", "bandFast"):
        assert result[key] == pytest.approx(0.0, abs=1e-6), key
    assert result["yawEnd"] == pytest.approx(0.0, abs=1e-4)
    assert result["scale"] == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("gyro_error, accel_error", [
    ((0.0, 0.0, 0.002), (0.0, 0.0, 0.0)),
    ((0.0, 0.0, 0.0), (0.01, -0.02, 0.0)),
    ((0.001, 0.001, -0.001), (0.0, 0.0, 0.04)),
])
def test_bias_errors_are_the_planted_offsets(tmp_path, gyro_error, accel_error):
    result = make_run(tmp_path, curved=True, gyro_error=np.array(gyro_error), accel_error=np.array(accel_error))
    assert result["gyroscopeBias"] == pytest.approx(np.linalg.norm(gyro_error), abs=1e-9)
    assert result["accelerometerBias"] == pytest.approx(np.linalg.norm(accel_error), abs=1e-9)
    assert result["ate"] == pytest.approx(0.0, abs=1e-9)


def test_a_steady_drift_grows_with_the_interval_and_lands_in_the_slow_band(tmp_path):
    # 1 mm/s along a straight walk: a stretch of the path, which a rigid fit cannot take out.
    result = make_run(tmp_path, position_error=lambda t: np.stack(
        [0.001 * t, np.zeros_like(t), np.zeros_like(t)], axis=1))
    for seconds in (1, 5, 10):
        assert result[f"drift{seconds}s"] == pytest.approx(0.001 * seconds, rel=1e-3)
    assert result["bandFast"] < 1e-4 < result["bandSlow"]


def test_a_frame_to_frame_jitter_stays_bounded_and_lands_in_the_fast_band(tmp_path):
    noise = np.random.default_rng(3).normal(0.0, 0.002, (int(SECONDS * RATE), 3))
    result = make_run(tmp_path, curved=True, position_error=lambda t: noise[:len(t)])
    # Independent errors: most of them faster than a quarter second, none accumulating.
    assert result["bandFast"] > 0.75 * result["ate"]
    assert result["bandSlow"] < 0.3 * result["ate"]
    assert result["drift10s"] == pytest.approx(result["drift1s"], rel=0.15)


def swing(t):
    """Planted error 0.01 t for the first half of the walk and back to 0 over the second: a path
    stretched by 1 % and then shrunk by 1 % along the axis it is planted on."""
    half = SECONDS / 2
    return 0.01 * np.where(t < half, t, 2 * half - t)


@pytest.mark.parametrize("axis, wandering, steady", [
    (0, "travelAlongSpread", "travelAcrossSpread"),  # along a straight walk: the scale wanders
    (1, "travelAcrossSpread", "travelAlongSpread"),  # across it: the heading wanders
])
def test_a_wandering_drift_is_told_along_or_across_the_travel(tmp_path, axis, wandering, steady):
    def error(t):
        e = np.zeros((len(t), 3))
        e[:, axis] = swing(t)
        return e
    result = make_run(tmp_path, position_error=error)
    # Spans wholly in either half read +1 % or -1 % (the fit shifts both alike); the few that
    # straddle the turn lie between.
    assert 0.008 < result[wandering] < 0.0101
    assert result[steady] == pytest.approx(0.0, abs=1e-6)


def test_a_constant_scale_error_leaves_no_wandering(tmp_path):
    result = make_run(tmp_path, curved=True, position_error=lambda t: 0.01 * (walk(True)[1][:len(t)]))
    assert result["scale"] == pytest.approx(0.01, rel=1e-3)
    assert result["travelAlongSpread"] < 5e-4
    assert result["travelAcrossSpread"] < 5e-4


@pytest.mark.parametrize("arguments, message", [
    (["--cases", "no-such-walk"], "Orvanta error: unknown case no-such-walk"),
    (["--cases", "walk-stereo", "--seeds", "7"], "Orvanta error: walk-stereo@7 with consumer-imu-set has no output"),
])
def test_a_missing_run_is_named_not_a_crash(tmp_path, capsys, arguments, message):
    assert sources.main(["--build", str(tmp_path), *arguments]) == 2
    assert message in capsys.readouterr().err
