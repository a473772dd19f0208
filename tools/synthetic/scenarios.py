"""Named motions. World frame: z up; body frame: x forward, y left, z up. The IMU is the body
unless it is mounted turned (`MountedTrajectory`)."""
import dataclasses

import numpy as np

from synthetic.trajectory import Channel, TimeWarp, Trajectory, sinusoid


def walk(warp):
    """Handheld walk around an ellipse in the room, looking roughly along the path, with
    step bob and sway."""
    speed = 2.0 * np.pi / 12.0
    return Trajectory(
        x=Channel(0.0, 0.0, ((2.0, speed, np.pi / 2.0), sinusoid(0.02, 1.1, 0.3))),
        y=Channel(0.0, 0.0, ((1.3, speed, 0.0), sinusoid(0.02, 0.9, 1.0))),
        z=Channel(1.5, 0.0, (sinusoid(0.03, 0.55), sinusoid(0.01, 2.3, 0.5))),
        yaw=Channel(np.pi / 2.0, speed, (sinusoid(0.15, 3.3), sinusoid(0.04, 1.1, 0.7))),
        pitch=Channel(0.05, 0.0, (sinusoid(0.08, 2.5, 1.0), sinusoid(0.02, 0.55))),
        roll=Channel(0.0, 0.0, (sinusoid(0.05, 1.1, 0.2),)),
        warp=warp,
    )


def shake(warp):
    """The handheld walk with fast shaking on top: turns of up to about 3 rad/s and
    centimetre jolts at a few hertz."""
    base = walk(warp)

    def shaken(channel, *terms):
        return dataclasses.replace(channel, terms=channel.terms + terms)

    return dataclasses.replace(
        base,
        x=shaken(base.x, sinusoid(0.008, 0.21, 0.4)),
        y=shaken(base.y, sinusoid(0.008, 0.26, 1.3)),
        z=shaken(base.z, sinusoid(0.01, 0.24, 2.1)),
        yaw=shaken(base.yaw, sinusoid(0.055, 0.31, 0.2), sinusoid(0.012, 0.13, 1.7)),
        pitch=shaken(base.pitch, sinusoid(0.045, 0.27, 0.9), sinusoid(0.008, 0.11, 0.3)),
        roll=shaken(base.roll, sinusoid(0.03, 0.23, 2.5)),
    )


def figure8(warp):
    """Drone-like figure eight in the hall, banking into the turns."""
    loop = 2.0 * np.pi / 14.0
    return Trajectory(
        x=Channel(0.0, 0.0, ((3.5, loop, 0.0),)),
        y=Channel(0.0, 0.0, ((2.2, 2.0 * loop, 0.0),)),
        z=Channel(2.0, 0.0, ((0.4, loop, 0.5), sinusoid(0.03, 1.7))),
        yaw=Channel(0.3, 0.0, ((0.7, loop, 0.0),)),
        pitch=Channel(0.0, 0.0, ((0.08, loop, np.pi),)),
        roll=Channel(0.0, 0.0, ((0.15, 2.0 * loop, 0.0),)),
        warp=warp,
    )


def rotation(warp):
    """Fast rotation on the spot (up to about 6 rad/s) with little translation."""
    return Trajectory(
        x=Channel(0.5, 0.0, (sinusoid(0.03, 1.7),)),
        y=Channel(0.3, 0.0, (sinusoid(0.03, 2.1, 0.4),)),
        z=Channel(1.4, 0.0, (sinusoid(0.02, 1.3, 1.1),)),
        yaw=Channel(0.0, 0.0, (sinusoid(1.2, 2.0), sinusoid(0.3, 0.77, 0.3))),
        pitch=Channel(0.0, 0.0, (sinusoid(0.3, 1.4, 0.8),)),
        roll=Channel(0.0, 0.0, (sinusoid(0.25, 0.9, 0.4),)),
        warp=warp,
    )


def corridor(warp):
    """Walk down a corridor at 1.2 m/s, looking ahead with small head turns."""
    return Trajectory(
        x=Channel(-1.0, 1.2, (sinusoid(0.02, 1.1),)),
        y=Channel(0.0, 0.0, (sinusoid(0.15, 2.2, 0.3),)),
        z=Channel(1.5, 0.0, (sinusoid(0.03, 0.55), sinusoid(0.01, 2.3, 0.5))),
        yaw=Channel(0.0, 0.0, (sinusoid(0.25, 5.0), sinusoid(0.04, 1.1, 0.7))),
        pitch=Channel(0.0, 0.0, (sinusoid(0.06, 2.5, 1.0),)),
        roll=Channel(0.0, 0.0, (sinusoid(0.04, 1.1, 0.2),)),
        warp=warp,
    )


SCENARIOS = {
    # name: (trajectory builder, default scene)
    "walk": (walk, "room"),
    "shake": (shake, "room"),
    "figure8": (figure8, "hall"),
    "rotation": (rotation, "room"),
    "corridor": (corridor, "corridor"),
}


def build_trajectory(name, still_seconds, ramp_seconds):
    builder, _ = SCENARIOS[name]
    return builder(TimeWarp(still_seconds, ramp_seconds))


def default_scene(name):
    return SCENARIOS[name][1]


@dataclasses.dataclass(frozen=True)
class MountedTrajectory:
    """The IMU of a device carried along `body`'s motion, at the body's origin but turned:
    `imu_from_body` maps body coordinates into IMU coordinates. A rig whose cameras look along
    its IMU's z axis is mounted so that they look ahead on a walk, not at the ceiling."""
    body: object
    imu_from_body: np.ndarray

    def sample(self, times):
        motion = self.body.sample(times)
        return dataclasses.replace(motion, rotation=motion.rotation @ self.imu_from_body.T,
                                   angular_velocity=motion.angular_velocity @ self.imu_from_body.T)
