#!/usr/bin/python3
"""Writes a synthetic calibration recording with exact ground truth.

    /usr/bin/python3 tools/synthetic/calibration.py --target aprilgrid --out DIR
    /usr/bin/python3 tools/synthetic/calibration.py --cameras 1 --video-file DIR/calib.mkv

A planar target lies on the floor (world z up; it is the world's x-y plane) and a one- or
two-camera rig sweeps over it along a smooth trajectory with rotation about every axis. The
folder holds data.jsonl (header, gyroscope and accelerometer lines at the IMU rate, frames
lines, optionally motion-capture "pose" lines), data.mkv / data2.mkv (lossless FFV1),
calibration.json (the true calibration) and calibration_truth.json (intrinsics, extrinsics,
time offset, target definition and pose, gravity in target coordinates, the IMU biases and noise
settings, and per frame the target-to-camera transforms and the true pixel of every target
corner). Frame times in data.jsonl are capture times in the IMU clock plus --time-offset.

The IMU samples are exact: the gyroscope reads the body angular rate and the accelerometer the
specific force R^T (a - g) (g the gravitational acceleration, 9.81 m/s^2 down the world z axis),
both at the sample times, plus the bias (in IMU axes) and white noise.

Images are rendered through a ray map per camera (4 x 4 samples per pixel by default, 16 x 16 at
edges): each frame only intersects the precomputed rays with the target plane.
"""
import argparse
import functools
import multiprocessing
import os
import sys
from dataclasses import dataclass, field

import numpy as np

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from synthetic import recording  # noqa: E402
from synthetic.calibration_target import TARGETS, AprilGrid  # noqa: E402
from synthetic.camera import (CameraRig, Intrinsics, KannalaBrandt4Camera,  # noqa: E402
                              PinholeRadtan8Camera, RigCamera)
from synthetic.imu import GRAVITY, ImuNoise, simulate_imu  # noqa: E402
from synthetic.render import render_workers  # noqa: E402
from synthetic.rotation import axis_angle_matrix, invert_rigid, matrix_to_quaternion, rigid_transform  # noqa: E402
from synthetic.trajectory import Channel, Trajectory, sinusoid  # noqa: E402

IMU_RATE = 200.0
START_SECONDS = 0.5  # IMU data before the first frame


@dataclass
class CalibrationOptions:
    target: str = "aprilgrid"
    cameras: int = 2
    frames: int = 150
    fps: float = 10.0
    width: int = 640
    height: int = 480
    time_offset: float = 0.0  # recorded frame time minus capture time (IMU clock)
    imu_noise: ImuNoise = field(default_factory=ImuNoise)
    # 4x4 IMU-to-camera transforms; None: the defaults below
    imu_to_camera: list = None
    # motion capture: "pose" lines named "mocap" at this rate (0: none)
    mocap_rate: float = 0.0
    mocap_to_world: np.ndarray = field(default_factory=lambda: rigid_transform(
        axis_angle_matrix([0.1, -0.2, 0.7]), [0.4, -1.2, 0.3]))  # world to mocap coordinates
    marker_offset: np.ndarray = field(default_factory=lambda: rigid_transform(
        axis_angle_matrix([0.05, 0.1, -0.2]), [0.03, 0.02, 0.05]))  # marker to IMU coordinates
    seed: int = 1
    supersampling: int = 4  # samples per pixel along each axis
    edge_refinement: int = 4  # edge pixels again with this many times more samples per axis (1: not)
    crossing_squares: bool = False  # AprilGrid: the black squares at the gap crossings of a printed grid


def default_cameras(width, height):
    scale = width / 640.0
    radtan = PinholeRadtan8Camera(
        Intrinsics(455.0 * scale, 456.5 * scale, 321.3 * scale, 238.1 * scale, width, height),
        (-0.21, 0.045, 2.0e-4, -3.0e-4, -0.006, 0.01, 0.002, 0.0))
    fisheye = KannalaBrandt4Camera(
        Intrinsics(300.0 * scale, 300.5 * scale, 318.9 * scale, 241.7 * scale, width, height),
        (0.012, -0.006, 0.0025, -0.0006))
    return [radtan, fisheye]


def default_imu_to_camera():
    return [rigid_transform(axis_angle_matrix([0.02, -0.015, 0.03]), [0.012, -0.004, 0.003]),
            rigid_transform(axis_angle_matrix([-0.01, 0.025, -0.02]), [-0.075, 0.002, 0.004])]


def target_to_world(target):
    """The target on the floor. OpenCV numbers a checkerboard's corners along rows running right
    and columns running down the image, so the board's z axis points away from the camera: it
    is laid with its y and z axes against the world's."""
    if target.kind == "checkerboard":
        return rigid_transform(np.diag([1.0, -1.0, -1.0]), [0.0, 0.0, 0.0])
    return np.eye(4)


def sweep_trajectory(centre):
    """IMU (close to the cameras' axes) 0.45 m above the target centre, looking down, swaying
    and turning about every axis."""
    return Trajectory(
        x=Channel(centre[0], 0.0, (sinusoid(0.06, 6.1), sinusoid(0.02, 2.3, 1.0))),
        y=Channel(centre[1], 0.0, (sinusoid(0.05, 5.3, 0.4), sinusoid(0.015, 1.9, 2.0))),
        z=Channel(0.45, 0.0, (sinusoid(0.07, 4.7, 1.3),)),
        yaw=Channel(0.0, 0.0, (sinusoid(0.6, 7.3, 0.2), sinusoid(0.1, 1.7))),
        pitch=Channel(0.0, 0.0, (sinusoid(0.28, 5.1, 1.1), sinusoid(0.05, 1.3))),
        roll=Channel(np.pi, 0.0, (sinusoid(0.28, 4.3, 2.1), sinusoid(0.05, 1.1, 0.5))),
    )


class RayMapRenderer:
    """Images of the target through one camera: the ray of every sub-pixel sample, once.

    Every pixel is sampled on a regular grid; pixels at or beside an edge (samples that differ,
    within the pixel or across to a neighbour) are sampled again on a grid `refinement` times
    finer along each axis, with rays interpolated between the pixel's corner rays. A coarse
    regular grid gives an edge pixel only a few coverage levels, which moves oblique edges and
    the corners refined on them by up to a tenth of a pixel.
    """

    def __init__(self, camera, target, supersampling, refinement=4):
        k = camera.intrinsics
        self.supersampling = supersampling
        self.refinement = refinement
        offsets = (np.arange(supersampling) + 0.5) / supersampling - 0.5
        u = (np.arange(k.width)[:, None] + offsets[None, :]).reshape(-1)
        v = (np.arange(k.height)[:, None] + offsets[None, :]).reshape(-1)
        uu, vv = np.meshgrid(u, v)
        self.rays = camera.unproject(np.stack([uu, vv], axis=-1))  # (H s, W s, 3)
        cu, cv = np.meshgrid(np.arange(k.width + 1) - 0.5, np.arange(k.height + 1) - 0.5)
        self.corner_rays = camera.unproject(np.stack([cu, cv], axis=-1))  # (H + 1, W + 1, 3)
        self.shape = (k.height, k.width)
        self.target = target

    def render(self, target_to_camera):
        camera_to_target = invert_rigid(target_to_camera)
        h, w = self.shape
        s = self.supersampling
        coverage = np.empty((h, w))
        lowest, highest = np.empty((h, w)), np.empty((h, w))
        block = 32  # output rows at a time, to bound the memory of the sample arrays
        for top in range(0, h, block):
            rows = slice(top * s, min(h, top + block) * s)
            value = self._brightness(self.rays[rows], camera_to_target)
            count = value.shape[0] // s
            samples = value.reshape(count, s, w, s)
            # Each sub-sample position as a view of its own: reducing over two strided axes of
            # length s costs numpy about ten times these whole-array passes. The sum runs in
            # numpy's order (along each row of sub-samples, then over the rows), so the mean
            # is the same to the bit.
            parts = [[samples[:, i, :, j] for j in range(s)] for i in range(s)]
            row_sums = [functools.reduce(np.add, row) for row in parts]
            coverage[top:top + count] = functools.reduce(np.add, row_sums) / (s * s)
            every = [part for row in parts for part in row]
            lowest[top:top + count] = np.minimum.reduce(every)
            highest[top:top + count] = np.maximum.reduce(every)
        if self.refinement > 1:
            self._refine_edges(coverage, self._near_edges(lowest, highest), camera_to_target)
        return np.round(20.0 + 210.0 * coverage).astype(np.uint8)

    @staticmethod
    def _near_edges(lowest, highest):
        """Pixels whose samples, or whose samples and a neighbour's, differ: an edge may pass
        between two pixels' samples without touching either's."""
        low, high = lowest.copy(), highest.copy()
        for a, b in (((slice(1, None),), (slice(None, -1),)), ((slice(None, -1),), (slice(1, None),)),
                     ((slice(None), slice(1, None)), (slice(None), slice(None, -1))),
                     ((slice(None), slice(None, -1)), (slice(None), slice(1, None)))):
            low[a] = np.minimum(low[a], lowest[b])
            high[a] = np.maximum(high[a], highest[b])
        return low != high

    def _refine_edges(self, coverage, edge, camera_to_target):
        n = self.supersampling * self.refinement
        f = (np.arange(n) + 0.5) / n
        fy, fx = [a.reshape(1, -1) for a in np.meshgrid(f, f, indexing="ij")]
        # Corner rays in target coordinates: a sample's ray is their bilinear blend.
        directions = self.corner_rays @ camera_to_target[:3, :3].T
        origin = camera_to_target[:3, 3]
        rows, cols = np.nonzero(edge)
        chunk = 2048  # pixels at a time
        for first in range(0, len(rows), chunk):
            r, c = rows[first:first + chunk], cols[first:first + chunk]
            corner = [directions[r + dr, c + dc] for dr in (0, 1) for dc in (0, 1)]
            blended = []
            for axis in range(3):
                top = corner[0][:, axis, None] + fx * (corner[1][:, axis, None] - corner[0][:, axis, None])
                bottom = corner[2][:, axis, None] + fx * (corner[3][:, axis, None] - corner[2][:, axis, None])
                blended.append(top + fy * (bottom - top))  # (pixels, n n)
            coverage[r, c] = self._brightness_along(origin, *blended).mean(axis=1)

    def _brightness(self, rays, camera_to_target):
        directions = rays @ camera_to_target[:3, :3].T
        return self._brightness_along(camera_to_target[:3, 3], directions[..., 0], directions[..., 1],
                                      directions[..., 2])

    def _brightness_along(self, origin, dx, dy, dz):
        """The target's brightness where the rays from `origin` (target coordinates) with these
        direction components meet its plane; 0.5 for rays that miss it."""
        safe = np.where(np.abs(dz) > 1e-12, dz, 1e-12)
        distance = -origin[2] / safe
        hit = distance > 0.0
        x = origin[0] + distance * dx
        y = origin[1] + distance * dy
        return np.where(hit, self.target.brightness(np.where(hit, x, 0.0), np.where(hit, y, 0.0)), 0.5)


_RENDERER = None


def _render_one(target_to_camera):
    return _RENDERER.render(target_to_camera)


def _render_all(renderer, transforms):
    """Frames in order, rendered on render_workers() processes (the workers inherit the ray map)."""
    global _RENDERER
    workers = render_workers(limit=len(transforms))
    if len(transforms) < 16 or workers == 1:  # starting the workers would cost more
        yield from (renderer.render(t) for t in transforms)
        return
    _RENDERER = renderer
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        yield from pool.imap(_render_one, transforms, chunksize=2)


def pose_line(time, transform, name):
    return {"time": float(time), "pose": {"name": name, "position": recording.vector(transform[:3, 3]),
                                          "orientation": recording.quaternion(matrix_to_quaternion(transform[:3, :3]))}}


def generate_calibration(options, out, video_file=None):
    """Writes the recording folder `out` (or only camera 0 into `video_file`, with the truth files
    beside it) and returns the ground-truth document."""
    if options.cameras not in (1, 2):
        raise ValueError("one or two cameras")
    if options.crossing_squares and options.target != "aprilgrid":
        raise ValueError("crossing squares belong to an AprilGrid")
    target = AprilGrid(crossing_squares=True) if options.crossing_squares else TARGETS[options.target]()
    cameras = default_cameras(options.width, options.height)[:options.cameras]
    imu_to_camera = options.imu_to_camera or default_imu_to_camera()
    rig = CameraRig([RigCamera(c, np.asarray(t, dtype=float)) for c, t in zip(cameras, imu_to_camera)],
                    time_shift=options.time_offset)
    world_from_target = target_to_world(target)
    trajectory = sweep_trajectory(world_from_target[:3, :3] @ target.centre())
    capture_times = START_SECONDS + np.arange(options.frames) / options.fps
    seconds = capture_times[-1] + START_SECONDS
    imu = simulate_imu(trajectory, IMU_RATE, seconds, options.imu_noise, np.random.default_rng(options.seed))
    poses = trajectory.sample(capture_times)

    folder = os.path.dirname(os.path.abspath(video_file)) if video_file else out
    os.makedirs(folder, exist_ok=True)
    renderers = [RayMapRenderer(c, target, options.supersampling, options.edge_refinement) for c in cameras]
    if video_file:
        sinks = [recording.FfmpegVideoSink(video_file, options.width, options.height, options.fps)]
    else:
        sinks = recording.video_sinks(folder, "mkv", options.cameras, options.width, options.height, options.fps)
    corners = np.hstack([target.corners(), np.ones((len(target.corners()), 1))])
    frames = []
    for i, t in enumerate(capture_times):
        world_from_imu = rigid_transform(poses.rotation[i], poses.position[i])
        entry = {"captureTime": float(t), "recordedTime": float(t + options.time_offset),
                 "targetToCamera": [], "corners": []}
        for rig_camera in rig.cameras:
            target_to_camera = rig_camera.imu_to_camera @ invert_rigid(world_from_imu) @ world_from_target
            pixels, valid = rig_camera.camera.project((corners @ target_to_camera.T)[:, :3])
            entry["targetToCamera"].append(target_to_camera.tolist())
            entry["corners"].append([p.tolist() if ok else None for p, ok in zip(pixels, valid)])
        frames.append(entry)
    try:
        for c, sink in enumerate(sinks):
            for image in _render_all(renderers[c], [np.array(f["targetToCamera"][c]) for f in frames]):
                sink.write(image)
    finally:
        for sink in sinks:
            sink.close()

    truth = {
        "cameras": [{"model": c.model, "intrinsics": [c.intrinsics.focal_x, c.intrinsics.focal_y,
                                                      c.intrinsics.principal_x, c.intrinsics.principal_y],
                     "distortionCoefficients": list(c.coefficients), "width": options.width,
                     "height": options.height, "imuToCamera": r.imu_to_camera.tolist()}
                    for c, r in zip(cameras, rig.cameras)],
        "timeOffsetSeconds": options.time_offset,
        "target": target.definition(),
        "targetToWorld": world_from_target.tolist(),
        # Gravitational acceleration in target coordinates (m/s^2); a resting accelerometer reads
        # its negation.
        "gravity": (world_from_target[:3, :3].T @ GRAVITY).tolist(),
        # Mean biases over the recording (the constant biases when they do not walk).
        "accelerometerBias": imu.accelerometer_bias.mean(axis=0).tolist(),
        "gyroscopeBias": imu.gyroscope_bias.mean(axis=0).tolist(),
        "imuNoise": {"gyroscopeNoiseDensity": options.imu_noise.gyroscope_noise_density,
                     "accelerometerNoiseDensity": options.imu_noise.accelerometer_noise_density,
                     "gyroscopeBiasWalk": options.imu_noise.gyroscope_bias_walk,
                     "accelerometerBiasWalk": options.imu_noise.accelerometer_bias_walk},
        "mocapToWorld": options.mocap_to_world.tolist(),
        "markerToImu": options.marker_offset.tolist(),
        "frames": frames,
    }
    recording.write_json(os.path.join(folder, "calibration_truth.json"), truth)
    recording.write_json(os.path.join(folder, "calibration.json"), rig.calibration())
    if not video_file:
        write_data_jsonl(os.path.join(folder, "data.jsonl"), options, imu, trajectory, capture_times)
    return truth


def write_data_jsonl(path, options, imu, trajectory, capture_times):
    events = [(t, 0, "imu", i) for i, t in enumerate(imu.time)]
    events += [(t + options.time_offset, 2, "frames", i) for i, t in enumerate(capture_times)]
    if options.mocap_rate > 0.0:
        mocap_times = np.arange(0.0, imu.time[-1], 1.0 / options.mocap_rate)
        mocap = trajectory.sample(mocap_times)
        events += [(t, 1, "pose", i) for i, t in enumerate(mocap_times)]
    events.sort(key=lambda e: (e[0], e[1], e[3]))
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(recording.dumps(recording.HEADER) + "\n")
        for time, _, kind, i in events:
            if kind == "imu":
                stream.write(recording.dumps(recording.sensor_line(time, "gyroscope", imu.gyroscope[i])) + "\n")
                stream.write(recording.dumps(recording.sensor_line(time, "accelerometer", imu.accelerometer[i])) + "\n")
            elif kind == "frames":
                line = recording.frames_line(i, time, options.width, options.height, options.cameras)
                stream.write(recording.dumps(line) + "\n")
            else:
                marker = (options.mocap_to_world @ rigid_transform(mocap.rotation[i], mocap.position[i])
                          @ options.marker_offset)
                stream.write(recording.dumps(pose_line(time, marker, "mocap")) + "\n")


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="recording folder to write")
    parser.add_argument("--video-file", help="write only camera 0 into this .mkv file instead")
    parser.add_argument("--target", choices=sorted(TARGETS), default="aprilgrid")
    parser.add_argument("--cameras", type=int, default=2, choices=(1, 2))
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--fps", type=float, default=10.0)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--time-offset", type=float, default=0.0, help="seconds added to frame times")
    parser.add_argument("--gyroscope-noise", type=float, default=0.0, help="rad/s/sqrt(Hz)")
    parser.add_argument("--accelerometer-noise", type=float, default=0.0, help="m/s^2/sqrt(Hz)")
    parser.add_argument("--gyroscope-bias-walk", type=float, default=0.0, help="rad/s^2/sqrt(Hz)")
    parser.add_argument("--accelerometer-bias-walk", type=float, default=0.0, help="m/s^3/sqrt(Hz)")
    parser.add_argument("--gyroscope-bias", type=float, nargs=3, default=(0.0, 0.0, 0.0),
                        help="rad/s at the first sample, IMU axes")
    parser.add_argument("--accelerometer-bias", type=float, nargs=3, default=(0.0, 0.0, 0.0),
                        help="m/s^2 at the first sample, IMU axes")
    parser.add_argument("--mocap-rate", type=float, default=0.0, help="Hz of motion-capture pose lines")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--supersampling", type=int, default=4, help="samples per pixel along each axis")
    parser.add_argument("--edge-refinement", type=int, default=4,
                        help="times more samples per axis in pixels at edges (1: none)")
    parser.add_argument("--crossing-squares", action="store_true",
                        help="AprilGrid with the black squares at the gap crossings of a printed grid")
    arguments = parser.parse_args(argv)
    if bool(arguments.out) == bool(arguments.video_file):
        parser.error("give exactly one of --out and --video-file")
    if arguments.video_file and not arguments.video_file.endswith(".mkv"):
        parser.error("--video-file must end in .mkv (lossless FFV1 in Matroska)")
    if arguments.crossing_squares and arguments.target != "aprilgrid":
        parser.error("--crossing-squares needs --target aprilgrid")
    return arguments


def main(argv=None):
    a = parse_arguments(argv)
    options = CalibrationOptions(
        target=a.target, cameras=1 if a.video_file else a.cameras, frames=a.frames, fps=a.fps,
        width=a.width, height=a.height, time_offset=a.time_offset,
        imu_noise=ImuNoise(a.gyroscope_noise, a.accelerometer_noise, a.gyroscope_bias_walk,
                           a.accelerometer_bias_walk, tuple(a.gyroscope_bias), tuple(a.accelerometer_bias)),
        mocap_rate=a.mocap_rate, seed=a.seed, supersampling=a.supersampling,
        edge_refinement=a.edge_refinement, crossing_squares=a.crossing_squares)
    generate_calibration(options, a.out, a.video_file)


if __name__ == "__main__":
    main()
