"""The IMU-truth bench's rebuilt IMU streams hold what their names say, checked against the
generator's truth: exact readings from the trajectory's own derivatives, the drawn biases, and
the drawn white noise only on the named sensor, axes and time, scaled by the named factor."""

import pathlib
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_vio_imu_truth as imu_truth  # noqa: E402
from synthetic.imu import GRAVITY  # noqa: E402


@pytest.fixture(scope="module")
def walk():
    return imu_truth.drawn_imu("walk-mono", 1)


def exact_readings(imu):
    truth = imu.truth
    force = np.einsum("nji,nj->ni", truth.rotation, truth.acceleration - GRAVITY)
    return {"gyroscope": truth.angular_velocity, "accelerometer": force}


@pytest.mark.parametrize("name, biased, gyroscope, accelerometer, when", [
    ("recorded", True, (1, 1, 1), (1, 1, 1), ""),
    ("unbiased", False, (1, 1, 1), (1, 1, 1), ""),
    ("perfect", False, (0, 0, 0), (0, 0, 0), ""),
    ("acc", False, (0, 0, 0), (1, 1, 1), ""),
    ("gyro-z", False, (0, 0, 1), (0, 0, 0), ""),
    ("acc-xy*0.5-moving", False, (0, 0, 0), (0.5, 0.5, 0), "moving"),
    ("acc*4-still", False, (0, 0, 0), (4, 4, 4), "still"),
])
def test_stream_names(name, biased, gyroscope, accelerometer, when):
    stream = imu_truth.parse_stream(name)
    assert stream.biased == biased and stream.when == when
    np.testing.assert_array_equal(stream.gyroscope, gyroscope)
    np.testing.assert_array_equal(stream.accelerometer, accelerometer)


@pytest.mark.parametrize("name", ["", "acc-xx", "acc-w", "acc*", "acc*-1", "mag", "acc-moving-z", "acc-later"])
def test_names_of_no_stream(name):
    assert imu_truth.parse_stream(name) is None


def test_recorded_and_perfect_streams_are_the_drawn_and_the_exact_readings(walk):
    exact = exact_readings(walk)
    recorded = imu_truth.stream_readings(walk, imu_truth.parse_stream("recorded"))
    perfect = imu_truth.stream_readings(walk, imu_truth.parse_stream("perfect"))
    for sensor, drawn in (("gyroscope", walk.gyroscope), ("accelerometer", walk.accelerometer)):
        np.testing.assert_allclose(recorded[sensor], drawn, rtol=0, atol=1e-12)
        np.testing.assert_allclose(perfect[sensor], exact[sensor], rtol=0, atol=1e-12)


def test_one_sensor_axis_and_time_of_the_white_noise(walk):
    exact = exact_readings(walk)
    white = walk.accelerometer - walk.accelerometer_bias - exact["accelerometer"]
    standing = np.linalg.norm(walk.truth.velocity, axis=1) == 0.0
    # The walk stands for its first two seconds, then moves to its end.
    assert 300 < np.count_nonzero(standing) < 500 and not standing[-1]
    rebuilt = imu_truth.stream_readings(walk, imu_truth.parse_stream("acc-z*2-moving"))
    np.testing.assert_allclose(rebuilt["gyroscope"], exact["gyroscope"], rtol=0, atol=1e-12)
    added = rebuilt["accelerometer"] - exact["accelerometer"]
    np.testing.assert_allclose(added[:, :2], 0.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(added[standing, 2], 0.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(added[~standing, 2], 2.0 * white[~standing, 2], rtol=0, atol=1e-12)


def test_the_consumer_walks_white_noise_is_the_filters_per_sample_noise(walk):
    # 0.04 m/s²/√Hz at 200 Hz: 0.566 m/s² per sample, mean zero, white and blind to the motion
    # (the consumer set's accNoiseStd).
    white = walk.accelerometer - walk.accelerometer_bias - exact_readings(walk)["accelerometer"]
    count = len(white)
    np.testing.assert_allclose(white.std(axis=0), 0.04 * np.sqrt(200.0), rtol=0.03)
    assert np.all(np.abs(white.mean(axis=0)) < 4.0 * 0.566 / np.sqrt(count))
    force = exact_readings(walk)["accelerometer"]
    for axis in range(3):
        assert abs(np.corrcoef(white[1:, axis], white[:-1, axis])[0, 1]) < 4.0 / np.sqrt(count)
        assert abs(np.corrcoef(white[:, axis], force[:, axis])[0, 1]) < 4.0 / np.sqrt(count)


@pytest.mark.parametrize("arguments, message", [
    (["--imu", "acc-q"], "unknown IMU stream acc-q"),
    (["--cases", "walk-nowhere"], "unknown case walk-nowhere"),
    (["--set", "visualUpdateMaxTracks: 10"], "--set needs a --label"),
])
def test_bad_arguments_are_refused_before_any_replay(arguments, message, capsys, tmp_path):
    assert imu_truth.main(["--build", str(tmp_path), "--cases", "walk-mono"] + arguments) == 2
    error = capsys.readouterr().err
    assert error.startswith("Orvanta error: ") and message in error
