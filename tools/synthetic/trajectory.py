"""Smooth device trajectories with analytic derivatives.

Every channel (x, y, z, yaw, pitch, roll) is a constant plus a linear term plus a sum of
sinusoids of a warped time tau(t). The warp holds tau at 0 while the device stands still and
then blends smoothly into tau = t - const, so the motion starts from rest with continuous
acceleration. Positions, velocities, accelerations, orientations and body angular rates are all
closed-form, which makes the simulated IMU exact.
"""
from dataclasses import dataclass, field

import numpy as np

from synthetic.rotation import euler_zyx_body_rates, euler_zyx_matrices


@dataclass(frozen=True)
class Channel:
    """offset + rate * tau + sum(amplitude * sin(frequency * tau + phase)), frequency in rad/s."""
    offset: float = 0.0
    rate: float = 0.0
    terms: tuple = ()

    def evaluate(self, tau):
        """Value and first two derivatives with respect to tau."""
        tau = np.asarray(tau, dtype=float)
        value = self.offset + self.rate * tau
        first = np.full_like(tau, self.rate)
        second = np.zeros_like(tau)
        for amplitude, frequency, phase in self.terms:
            angle = frequency * tau + phase
            value = value + amplitude * np.sin(angle)
            first = first + amplitude * frequency * np.cos(angle)
            second = second - amplitude * frequency * frequency * np.sin(angle)
        return value, first, second


def sinusoid(amplitude, period_seconds, phase=0.0):
    """One sinusoid term of a Channel, given by its period."""
    return (amplitude, 2.0 * np.pi / period_seconds, phase)


@dataclass(frozen=True)
class TimeWarp:
    """tau(t): 0 until `still`, then a C2 blend over `ramp` seconds into slope 1."""
    still: float = 0.0
    ramp: float = 0.0

    def __post_init__(self):
        if self.still < 0.0 or self.ramp < 0.0:
            raise ValueError("standing-still and ramp times must not be negative")
        if self.still > 0.0 and self.ramp == 0.0:
            raise ValueError("a standing start needs a positive ramp time")

    def evaluate(self, t):
        """tau, dtau/dt and d2tau/dt2."""
        t = np.asarray(t, dtype=float)
        if self.ramp == 0.0:
            return t - self.still, np.ones_like(t), np.zeros_like(t)
        x = np.clip((t - self.still) / self.ramp, 0.0, 1.0)
        inside = self.ramp * (x ** 6 - 3.0 * x ** 5 + 2.5 * x ** 4)
        after = t - self.still - 0.5 * self.ramp
        tau = np.where(t >= self.still + self.ramp, after, inside)
        slope = 6.0 * x ** 5 - 15.0 * x ** 4 + 10.0 * x ** 3
        curvature = (30.0 * x ** 4 - 60.0 * x ** 3 + 30.0 * x ** 2) / self.ramp
        return tau, slope, curvature


@dataclass(frozen=True)
class TrajectorySample:
    """IMU pose and motion in the world frame (z up) at the given times.

    `rotation` rotates IMU coordinates into world coordinates; `angular_velocity` is in the IMU
    frame."""
    time: np.ndarray
    position: np.ndarray
    velocity: np.ndarray
    acceleration: np.ndarray
    rotation: np.ndarray
    angular_velocity: np.ndarray


@dataclass(frozen=True)
class Trajectory:
    x: Channel = field(default_factory=Channel)
    y: Channel = field(default_factory=Channel)
    z: Channel = field(default_factory=Channel)
    yaw: Channel = field(default_factory=Channel)
    pitch: Channel = field(default_factory=Channel)
    roll: Channel = field(default_factory=Channel)
    warp: TimeWarp = field(default_factory=TimeWarp)

    def sample(self, times):
        times = np.atleast_1d(np.asarray(times, dtype=float))
        tau, slope, curvature = self.warp.evaluate(times)

        def in_time(channel):
            value, first, second = channel.evaluate(tau)
            return value, first * slope, second * slope * slope + first * curvature

        px, py, pz = (in_time(c) for c in (self.x, self.y, self.z))
        yaw, pitch, roll = (in_time(c) for c in (self.yaw, self.pitch, self.roll))
        return TrajectorySample(
            time=times,
            position=np.stack([px[0], py[0], pz[0]], axis=-1),
            velocity=np.stack([px[1], py[1], pz[1]], axis=-1),
            acceleration=np.stack([px[2], py[2], pz[2]], axis=-1),
            rotation=euler_zyx_matrices(yaw[0], pitch[0], roll[0]),
            angular_velocity=euler_zyx_body_rates(pitch[0], roll[0], yaw[1], pitch[1], roll[1]),
        )
