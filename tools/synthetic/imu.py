"""Exact IMU readings of a trajectory, with optional white noise and random-walk biases."""
from dataclasses import dataclass, field

import numpy as np

GRAVITY = np.array([0.0, 0.0, -9.81])


@dataclass(frozen=True)
class ImuNoise:
    gyroscope_noise_density: float = 0.0  # rad/s/sqrt(Hz)
    accelerometer_noise_density: float = 0.0  # m/s^2/sqrt(Hz)
    gyroscope_bias_walk: float = 0.0  # rad/s^2/sqrt(Hz)
    accelerometer_bias_walk: float = 0.0  # m/s^3/sqrt(Hz)
    gyroscope_bias: tuple = (0.0, 0.0, 0.0)  # rad/s at the first sample
    accelerometer_bias: tuple = (0.0, 0.0, 0.0)  # m/s^2 at the first sample


@dataclass(frozen=True)
class ImuData:
    time: np.ndarray
    gyroscope: np.ndarray  # rad/s, IMU frame
    accelerometer: np.ndarray  # specific force, m/s^2, IMU frame
    gyroscope_bias: np.ndarray
    accelerometer_bias: np.ndarray
    truth: object = field(repr=False, default=None)  # TrajectorySample at the same times


def _random_walk(rng, start, density, count, step):
    increments = rng.normal(0.0, density * np.sqrt(step), size=(count, 3))
    increments[0] = 0.0
    return np.asarray(start, dtype=float) + np.cumsum(increments, axis=0)


def simulate_imu(trajectory, rate, seconds, noise, rng):
    """Samples at k / rate for 0 <= k / rate <= seconds."""
    count = int(np.floor(seconds * rate + 1e-9)) + 1
    times = np.arange(count) / float(rate)
    truth = trajectory.sample(times)
    step = 1.0 / rate
    specific_force = np.einsum("nji,nj->ni", truth.rotation, truth.acceleration - GRAVITY)
    gyroscope_bias = _random_walk(rng, noise.gyroscope_bias, noise.gyroscope_bias_walk, count, step)
    accelerometer_bias = _random_walk(rng, noise.accelerometer_bias,
                                      noise.accelerometer_bias_walk, count, step)
    gyroscope_white = rng.normal(0.0, noise.gyroscope_noise_density / np.sqrt(step), size=(count, 3))
    accelerometer_white = rng.normal(0.0, noise.accelerometer_noise_density / np.sqrt(step),
                                     size=(count, 3))
    return ImuData(
        time=times,
        gyroscope=truth.angular_velocity + gyroscope_bias + gyroscope_white,
        accelerometer=specific_force + accelerometer_bias + accelerometer_white,
        gyroscope_bias=gyroscope_bias,
        accelerometer_bias=accelerometer_bias,
        truth=truth,
    )
