"""The synthetic trajectories and IMU: derivatives against finite differences, and the IMU of a
written recording integrated back into its ground truth."""
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.generate import Options, generate  # noqa: E402
from synthetic.scenarios import SCENARIOS, build_trajectory  # noqa: E402

GRAVITY = np.array([0.0, 0.0, -9.81])


def vee(m):
    return np.array([m[2, 1] - m[1, 2], m[0, 2] - m[2, 0], m[1, 0] - m[0, 1]]) / 2.0


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_motion_derivatives_match_finite_differences(name):
    trajectory = build_trajectory(name, still_seconds=1.0, ramp_seconds=1.5)
    h = 1e-5
    times = np.array([0.5, 1.2, 1.9, 2.3, 2.7, 3.4, 6.1, 11.3])
    centre = trajectory.sample(times)
    before = trajectory.sample(times - h)
    after = trajectory.sample(times + h)
    velocity = (after.position - before.position) / (2 * h)
    acceleration = (after.velocity - before.velocity) / (2 * h)
    np.testing.assert_allclose(centre.velocity, velocity, atol=1e-7)
    np.testing.assert_allclose(centre.acceleration, acceleration, atol=1e-6)
    for i in range(len(times)):
        body_rate = vee(centre.rotation[i].T @ (after.rotation[i] - before.rotation[i]) / (2 * h))
        np.testing.assert_allclose(centre.angular_velocity[i], body_rate, atol=1e-7)
        np.testing.assert_allclose(centre.rotation[i].T @ centre.rotation[i], np.eye(3), atol=1e-12)
    # Standing still at the start, moving after the ramp.
    np.testing.assert_allclose(centre.velocity[0], 0.0, atol=1e-12)
    np.testing.assert_allclose(centre.angular_velocity[0], 0.0, atol=1e-12)
    assert np.linalg.norm(centre.velocity[-1]) + np.linalg.norm(centre.angular_velocity[-1]) > 0.1


def read_imu(folder):
    gyroscope, accelerometer = {}, {}
    with open(os.path.join(folder, "data.jsonl")) as stream:
        for line in stream:
            value = json.loads(line)
            sensor = value.get("sensor")
            if sensor:
                target = gyroscope if sensor["type"] == "gyroscope" else accelerometer
                target[value["time"]] = sensor["values"]
    times = np.array(sorted(gyroscope))
    assert sorted(accelerometer) == list(times)
    return times, np.array([gyroscope[t] for t in times]), np.array([accelerometer[t] for t in times])


def read_truth(folder):
    with open(os.path.join(folder, "groundtruth.jsonl")) as stream:
        lines = [json.loads(line) for line in stream]
    def xyz(v): return [v["x"], v["y"], v["z"]]
    return (np.array([line["time"] for line in lines]),
            np.array([xyz(line["position"]) for line in lines]),
            np.array([xyz(line["orientation"]) + [line["orientation"]["w"]] for line in lines]),
            np.array([xyz(line["velocity"]) for line in lines]))


def quaternion_product(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw,
                     aw * bw - ax * bx - ay * by - az * bz])


def rotate(q, v):
    return quaternion_product(quaternion_product(q, np.append(v, 0.0)), q * [-1, -1, -1, 1])[:3]


def integrate(times, gyroscope, accelerometer, q, v, p):
    """Classic RK4 over pairs of IMU intervals (the middle sample is the half step)."""
    def derivative(state, w, f):
        q, v, _ = state
        return (0.5 * quaternion_product(q, np.append(w, 0.0)), rotate(q, f) + GRAVITY, v)

    def advance(state, d, s):
        return tuple(x + s * dx for x, dx in zip(state, d))

    state = (q, v, p)
    positions = {times[0]: p}
    orientations = {times[0]: q}
    for k in range(0, len(times) - 2, 2):
        dt = times[k + 2] - times[k]
        w0, w1, w2 = gyroscope[k:k + 3]
        f0, f1, f2 = accelerometer[k:k + 3]
        k1 = derivative(state, w0, f0)
        k2 = derivative(advance(state, k1, dt / 2), w1, f1)
        k3 = derivative(advance(state, k2, dt / 2), w1, f1)
        k4 = derivative(advance(state, k3, dt), w2, f2)
        state = tuple(x + dt / 6 * (a + 2 * b + 2 * c + d) for x, a, b, c, d in zip(state, k1, k2, k3, k4))
        state = (state[0] / np.linalg.norm(state[0]), state[1], state[2])
        positions[times[k + 2]] = state[2]
        orientations[times[k + 2]] = state[0]
    return positions, orientations


@pytest.mark.parametrize("scenario", ["walk", "rotation"])
def test_integrated_imu_reproduces_ground_truth(tmp_path, scenario):
    folder = str(tmp_path / scenario)
    generate(Options(scenario=scenario, out=folder, seconds=10.0, noiseless=True, width=32,
                     height=20, fps=5.0, supersample=1, texel_size=0.05, video="png",
                     imu_rate=500.0, still_seconds=1.0))
    times, gyroscope, accelerometer = read_imu(folder)
    truth_times, truth_positions, truth_orientations, truth_velocities = read_truth(folder)
    np.testing.assert_array_equal(times, truth_times)
    assert times[-1] == pytest.approx(10.0)
    positions, orientations = integrate(times, gyroscope, accelerometer, truth_orientations[0],
                                        truth_velocities[0], truth_positions[0])
    worst_position = max(np.linalg.norm(positions[t] - truth_positions[i])
                         for i, t in enumerate(times) if t in positions)
    worst_angle = max(2 * np.arcsin(min(1.0, np.linalg.norm(
        quaternion_product(orientations[t] * [-1, -1, -1, 1], truth_orientations[i])[:3])))
        for i, t in enumerate(times) if t in orientations)
    assert worst_position < 1e-3
    assert worst_angle < 1e-5
    # The trajectory really moves, so the check above has teeth.
    assert np.ptp(truth_positions, axis=0).max() > 0.05


def test_noise_and_biases_follow_their_settings(tmp_path):
    """White noise and bias walk show the set densities; the seed makes runs repeatable."""
    options = dict(scenario="walk", seconds=20.0, width=32, height=20, fps=2.0, supersample=1,
                   texel_size=0.05, video="png", imu_rate=200.0, image_noise=0.0,
                   gyro_noise=1e-3, accel_noise=1e-2, gyro_bias_walk=0.0, accel_bias_walk=0.0,
                   gyro_bias=(0.01, -0.02, 0.03), accel_bias=(0.1, 0.2, -0.3))
    noisy = str(tmp_path / "noisy")
    clean = str(tmp_path / "clean")
    generate(Options(out=noisy, **options))
    generate(Options(out=clean, **{**options, "gyro_noise": 0.0, "accel_noise": 0.0}))
    _, gyro_noisy, accel_noisy = read_imu(noisy)
    _, gyro_clean, accel_clean = read_imu(clean)
    gyro_error = gyro_noisy - gyro_clean
    accel_error = accel_noisy - accel_clean
    assert np.std(gyro_error) == pytest.approx(1e-3 * np.sqrt(200.0), rel=0.05)
    assert np.std(accel_error) == pytest.approx(1e-2 * np.sqrt(200.0), rel=0.05)
    assert abs(np.mean(gyro_error)) < 3e-3
    # A twice noisier IMU of the same kind.
    louder = str(tmp_path / "louder")
    generate(Options(out=louder, imu_noise_scale=2.0, **options))
    _, gyro_louder, accel_louder = read_imu(louder)
    assert np.std(gyro_louder - gyro_clean) == pytest.approx(2e-3 * np.sqrt(200.0), rel=0.05)
    assert np.std(accel_louder - accel_clean) == pytest.approx(2e-2 * np.sqrt(200.0), rel=0.05)
    # The constant biases sit on top of the exact readings.
    exact = str(tmp_path / "exact")
    generate(Options(out=exact, **{**options, "noiseless": True}))
    _, gyro_exact, accel_exact = read_imu(exact)
    np.testing.assert_allclose(gyro_clean - gyro_exact, np.tile([0.01, -0.02, 0.03], (len(gyro_exact), 1)), atol=1e-12)
    np.testing.assert_allclose(accel_clean - accel_exact, np.tile([0.1, 0.2, -0.3], (len(accel_exact), 1)), atol=1e-12)
    again = str(tmp_path / "again")
    generate(Options(out=again, **options))
    with open(os.path.join(noisy, "data.jsonl")) as a, open(os.path.join(again, "data.jsonl")) as b:
        assert a.read() == b.read()


def test_bias_random_walk_grows_with_its_density(tmp_path):
    folder = str(tmp_path / "walk")
    generate(Options(scenario="rotation", out=folder, seconds=20.0, width=32, height=20, fps=2.0,
                     supersample=1, texel_size=0.05, video="png", imu_rate=200.0,
                     gyro_bias_walk=1e-3, accel_bias_walk=1e-2, gyro_bias=(0, 0, 0),
                     accel_bias=(0, 0, 0)))
    with open(os.path.join(folder, "groundtruth.jsonl")) as stream:
        lines = [json.loads(line) for line in stream]
    gyro = np.array([[line["gyroscopeBias"][k] for k in "xyz"] for line in lines])
    accel = np.array([[line["accelerometerBias"][k] for k in "xyz"] for line in lines])
    # Increments of a random walk: sigma * sqrt(dt) per sample.
    assert np.std(np.diff(gyro, axis=0)) == pytest.approx(1e-3 * np.sqrt(1 / 200.0), rel=0.05)
    assert np.std(np.diff(accel, axis=0)) == pytest.approx(1e-2 * np.sqrt(1 / 200.0), rel=0.05)
    np.testing.assert_array_equal(gyro[0], 0.0)
