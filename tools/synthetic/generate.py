#!/usr/bin/python3
"""Writes a synthetic recording folder with exact ground truth.

    /usr/bin/python3 tools/synthetic/generate.py --scenario walk --seconds 10 --out DIR

The folder holds data.jsonl (header, gyroscope and accelerometer lines, frames lines),
calibration.json, groundtruth.jsonl (IMU pose, velocity and biases at every IMU sample, IMU
clock), and data.mkv / data2.mkv (lossless FFV1) or frames1/, frames2/ PNG folders. With --depth
it also holds depth/, one 16-bit PNG per frame (depth/%08d.png, numbered like the frames) of the
first camera's z-depth in millimetres, cast through each pixel's centre; 0 where unknown.
Frame times in data.jsonl are capture times in the IMU clock plus --time-shift.

--rig FILE renders through the cameras of a calibration.json instead (for instance the true one
of a calibration recording, or one the calibration tool estimated): their models, intrinsics,
image size, IMU-to-camera transforms and time shift. The IMU is then mounted turned so that
camera 0 looks where the walk's own camera would.
"""
import argparse
import dataclasses
import json
import multiprocessing
import os
import shutil
import sys
from dataclasses import dataclass

import numpy as np

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from synthetic import recording  # noqa: E402
from synthetic.camera import (ENGINE_MODEL_NAMES, CameraRig, Intrinsics, KannalaBrandt4Camera,  # noqa: E402
                              PinholeCamera, RigCamera)
from synthetic.imu import ImuNoise, simulate_imu  # noqa: E402
from synthetic.render import Renderer, render_workers  # noqa: E402
from synthetic.rotation import axis_angle_matrix, rigid_transform  # noqa: E402
from synthetic.scenarios import SCENARIOS, MountedTrajectory, build_trajectory, default_scene  # noqa: E402
from synthetic.scene import SCENES, build_scene  # noqa: E402

# Camera axes (right, down, forward) expressed in the IMU frame (forward, left, up).
IMU_TO_CAMERA_ROTATION = np.array([[0.0, -1.0, 0.0], [0.0, 0.0, -1.0], [1.0, 0.0, 0.0]])
REFERENCE_SIZE = (640, 400)
CAMERA_DEFAULTS = {
    # model: (focal length at the reference size, distortion coefficients)
    "pinhole": (420.0, (-0.04, 0.012, -0.001)),
    "kannala-brandt4": (260.0, (0.02, -0.01, 0.004, -0.001)),
}
REFERENCE_PRINCIPAL_POINT = (318.7, 201.3)
# IMU grades: noise densities, bias random walks and the spread of the constant biases.
IMU_GRADES = {
    # name: (gyro noise rad/s/sqrt(Hz), accel noise m/s^2/sqrt(Hz), gyro bias walk rad/s^2/sqrt(Hz),
    #        accel bias walk m/s^3/sqrt(Hz), gyro bias spread rad/s, accel bias spread m/s^2)
    "low-noise": (1.7e-4, 2.0e-3, 2.0e-5, 3.0e-3, 0.002, 0.03),
    # A consumer-grade MEMS IMU as phones and small cameras carry.
    "consumer": (0.004, 0.04, 1e-4, 1e-3, 0.003, 0.05),
}


@dataclass
class Options:
    scenario: str = "walk"
    out: str = ""
    seconds: float = 20.0
    seed: int = 0
    scene_seed: int = None  # the scene's texture; None: `seed`
    still_seconds: float = 2.0
    ramp_seconds: float = 1.5
    scene: str = ""
    texel_size: float = 0.0
    rig: str = ""  # calibration.json whose cameras replace the camera options below
    camera_model: str = "pinhole"
    stereo: bool = False
    baseline: float = 0.08
    width: int = REFERENCE_SIZE[0]
    height: int = REFERENCE_SIZE[1]
    fps: float = 30.0
    focal_length: float = 0.0
    no_distortion: bool = False
    camera_offset: tuple = (0.05, 0.03, 0.01)
    camera_rotation_deg: tuple = (0.0, 0.0, 0.0)
    time_shift: float = 0.0
    omit_time_shift: bool = False
    frame_gap: tuple = None  # (start, seconds): no frames captured in that time
    imu_rate: float = 500.0
    imu_grade: str = "low-noise"
    gyro_noise: float = None
    accel_noise: float = None
    gyro_bias_walk: float = None
    accel_bias_walk: float = None
    imu_noise_scale: float = 1.0  # multiplies the four values above (quieter or noisier IMUs)
    gyro_bias: tuple = None
    accel_bias: tuple = None
    noiseless: bool = False
    image_noise: float = 1.0
    supersample: int = 2
    video: str = "mkv"
    depth: bool = False
    groundtruth_lines: bool = False
    vio_config: str = ""
    plot: str = ""
    quiet: bool = False
    jobs: int = 0


def read_rig(path, write_time_shift=True):
    """The rig of a calibration.json, written back with the model names sessions read."""
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
    except (OSError, ValueError) as error:
        raise ValueError(f"could not read the rig {path}: {error}") from error
    try:
        rig = CameraRig.from_calibration(document)
    except (KeyError, TypeError) as error:
        raise ValueError(f"{path}: a camera lacks {error}") from error
    sizes = {(c.camera.intrinsics.width, c.camera.intrinsics.height) for c in rig.cameras}
    if len(sizes) != 1:
        raise ValueError(f"{path}: the cameras have different image sizes")
    rig.model_names = dict(ENGINE_MODEL_NAMES)
    rig.write_time_shift = write_time_shift
    return rig


def imu_mount(rig):
    """IMU-from-body rotation that turns camera 0 to the walk's own camera axes."""
    return rig.cameras[0].imu_to_camera[:3, :3].T @ IMU_TO_CAMERA_ROTATION


def with_rig(options):
    """The rig, and the options with its image size and time shift."""
    if not options.rig:
        return build_rig(options), options
    if options.time_shift != 0.0:
        raise ValueError("--time-shift comes from the rig's calibration; leave it out with --rig")
    rig = read_rig(options.rig, not options.omit_time_shift)
    k = rig.cameras[0].camera.intrinsics
    return rig, dataclasses.replace(options, width=k.width, height=k.height, stereo=len(rig.cameras) > 1,
                                    time_shift=rig.time_shift)


def build_rig(options):
    focal, distortion = CAMERA_DEFAULTS[options.camera_model]
    scale_x = options.width / REFERENCE_SIZE[0]
    scale_y = options.height / REFERENCE_SIZE[1]
    focal_x = options.focal_length or focal * scale_x
    focal_y = options.focal_length or focal * scale_y
    intrinsics = Intrinsics(focal_x, focal_y,
                            (REFERENCE_PRINCIPAL_POINT[0] + 0.5) * scale_x - 0.5,
                            (REFERENCE_PRINCIPAL_POINT[1] + 0.5) * scale_y - 0.5,
                            options.width, options.height)
    if options.no_distortion:
        distortion = () if options.camera_model == "pinhole" else (0.0, 0.0, 0.0, 0.0)
    model = PinholeCamera if options.camera_model == "pinhole" else KannalaBrandt4Camera
    camera = model(intrinsics, distortion)

    rotation = axis_angle_matrix(np.radians(options.camera_rotation_deg)) @ IMU_TO_CAMERA_ROTATION
    centres = [np.asarray(options.camera_offset, dtype=float)]
    if options.stereo:
        centres.append(centres[0] + rotation.T @ np.array([options.baseline, 0.0, 0.0]))
    cameras = [RigCamera(camera, rigid_transform(rotation, -rotation @ c)) for c in centres]
    return CameraRig(cameras, options.time_shift, not options.omit_time_shift)


def imu_noise(options, rng):
    if options.noiseless:
        return ImuNoise()
    if options.imu_grade not in IMU_GRADES:
        raise ValueError(f"unknown IMU grade {options.imu_grade}")
    grade = IMU_GRADES[options.imu_grade]

    def chosen(value, default):
        return default if value is None else value

    gyro_bias = options.gyro_bias if options.gyro_bias is not None else rng.normal(0.0, grade[4], 3)
    accel_bias = options.accel_bias if options.accel_bias is not None else rng.normal(0.0, grade[5], 3)
    if not options.imu_noise_scale >= 0.0:
        raise ValueError(f"the IMU noise scale must be at least 0, got {options.imu_noise_scale}")
    k = options.imu_noise_scale
    return ImuNoise(k * chosen(options.gyro_noise, grade[0]), k * chosen(options.accel_noise, grade[1]),
                    k * chosen(options.gyro_bias_walk, grade[2]), k * chosen(options.accel_bias_walk, grade[3]),
                    tuple(gyro_bias), tuple(accel_bias))


def frame_times(options):
    """Capture times (IMU clock) of the frames whose recorded times stay inside the recording."""
    count = int(np.floor(options.seconds * options.fps + 1e-9)) + 1
    capture = np.arange(count) / float(options.fps)
    recorded = capture + options.time_shift
    keep = (recorded >= 0.0) & (recorded <= options.seconds)
    if options.frame_gap is not None:
        start, length = options.frame_gap
        keep &= ~((capture >= start) & (capture < start + length))
    return capture[keep]


def check_inside(scene, positions, what):
    if not np.all(scene.contains(positions, margin=0.05)):
        raise ValueError(f"the {what} leaves the scene; shorten --seconds or pick another --scene")


def camera_poses(rig, truth):
    """camera-to-world transforms, indexed [frame][camera]."""
    poses = []
    for rotation, position in zip(truth.rotation, truth.position):
        imu_to_world = rigid_transform(rotation, position)
        poses.append([imu_to_world @ c.camera_to_imu for c in rig.cameras])
    return poses


def generate(options, scene=None):
    """Writes the recording folder; returns a short summary dict. `scene` replaces the
    scenario's textured scene (tests paint their own)."""
    if options.scenario not in SCENARIOS:
        raise ValueError(f"unknown scenario {options.scenario}")
    if options.seconds <= 0.0 or options.fps <= 0.0 or options.imu_rate <= 0.0:
        raise ValueError("--seconds, --fps and --imu-rate must be positive")
    os.makedirs(options.out, exist_ok=True)
    rngs = [np.random.default_rng([options.seed, stream]) for stream in range(4)]
    _, imu_rng, _, bias_rng = rngs
    # A scene seed of its own renders the same room with other noise.
    scene_seed = options.seed if options.scene_seed is None else options.scene_seed
    texture_rng = np.random.default_rng([scene_seed, 0])

    rig, options = with_rig(options)
    trajectory = build_trajectory(options.scenario, options.still_seconds, options.ramp_seconds)
    if options.rig:
        trajectory = MountedTrajectory(trajectory, imu_mount(rig))
    if scene is None:
        scene = build_scene(options.scene or default_scene(options.scenario), texture_rng,
                            options.texel_size or None)
    imu = simulate_imu(trajectory, options.imu_rate, options.seconds,
                       imu_noise(options, bias_rng), imu_rng)
    captures = frame_times(options)
    frames_truth = trajectory.sample(captures)
    poses = camera_poses(rig, frames_truth)
    check_inside(scene, imu.truth.position, "device")
    check_inside(scene, np.array([pose[:3, 3] for frame in poses for pose in frame]), "camera")

    recording.write_json(os.path.join(options.out, "calibration.json"), rig.calibration())
    if options.vio_config:
        shutil.copyfile(options.vio_config, os.path.join(options.out, "vio_config.yaml"))
    write_ground_truth(os.path.join(options.out, "groundtruth.jsonl"), imu)
    renderers = [Renderer(c.camera, options.supersample) for c in rig.cameras]
    noise_sigma = 0.0 if options.noiseless else options.image_noise
    # The workers start before the video pipes open, so they hold none of them.
    frames = FrameRenderer(scene, renderers, poses, noise_sigma, options.seed, options.jobs, options.depth)
    sinks = []
    try:
        sinks = recording.video_sinks(options.out, options.video, len(rig.cameras), options.width,
                                      options.height, options.fps)
        if options.depth:
            sinks.append(recording.PngFolderSink(os.path.join(options.out, "depth")))
        images = frames.images()
        with open(os.path.join(options.out, "data.jsonl"), "w", encoding="utf-8") as data:
            def emit(line):
                data.write(recording.dumps(line) + "\n")

            emit(recording.HEADER)
            for kind, index in merged_events(imu.time, captures + options.time_shift,
                                             captures if options.groundtruth_lines else None):
                if kind == "imu":
                    t = imu.time[index]
                    emit(recording.sensor_line(t, "gyroscope", imu.gyroscope[index]))
                    emit(recording.sensor_line(t, "accelerometer", imu.accelerometer[index]))
                elif kind == "groundTruth":
                    state = recording.ground_truth_state(
                        captures[index], frames_truth.position[index],
                        frames_truth.rotation[index], frames_truth.velocity[index])
                    emit({"groundTruth": {k: v for k, v in state.items() if k != "time"},
                          "time": state["time"]})
                else:
                    for sink, image in zip(sinks, next(images)):
                        sink.write(image)
                    emit(recording.frames_line(index, captures[index] + options.time_shift,
                                               options.width, options.height, len(rig.cameras)))
    finally:
        frames.close()
        for sink in sinks:
            sink.close()
    if options.plot:
        from synthetic.plotting import plot_ground_truth
        plot_ground_truth(options.plot, imu.truth, f"{options.scenario} ({options.seconds:g} s)")
    return {"frames": len(captures), "imuSamples": len(imu.time), "cameras": len(rig.cameras)}


# What the render workers read; set before they fork, so nothing is pickled but frame indices.
_render_job = None
# Largest depth a 16-bit millimetre image holds; farther walls are written as unknown (0).
MAX_DEPTH_MILLIMETRES = np.iinfo(np.uint16).max


def depth_millimetres(depth):
    """Z-depth in metres to the 16-bit millimetre image: rounded, 0 behind the camera or beyond
    the range (a clipped value would be a wrong depth, not an unknown one)."""
    millimetres = np.round(depth * 1000.0)
    known = np.isfinite(millimetres) & (millimetres > 0.0) & (millimetres <= MAX_DEPTH_MILLIMETRES)
    return np.where(known, millimetres, 0.0).astype(np.uint16)


def _render_frame(index):
    scene, renderers, poses, noise_sigma, seed, depth = _render_job
    # Noise drawn per frame, so the images do not depend on how many workers render them.
    rng = np.random.default_rng([seed, 2, index])
    images = [r.render(scene, pose, noise_sigma, rng) for r, pose in zip(renderers, poses[index])]
    if depth:
        images.append(depth_millimetres(renderers[0].depth(scene, poses[index][0])))
    return images


class FrameRenderer:
    """Renders every frame set in order, on `jobs` processes (0: render_workers()); with `depth`,
    each set ends with the first camera's depth image."""

    def __init__(self, scene, renderers, poses, noise_sigma, seed, jobs, depth=False):
        global _render_job
        _render_job = (scene, renderers, poses, noise_sigma, seed, depth)
        self.count = len(poses)
        jobs = jobs or render_workers()
        self.pool = None
        if jobs > 1 and self.count > 1:
            self.pool = multiprocessing.get_context("fork").Pool(jobs)

    def images(self):
        if self.pool is None:
            return (_render_frame(i) for i in range(self.count))
        return self.pool.imap(_render_frame, range(self.count), chunksize=2)

    def close(self):
        if self.pool is not None:
            self.pool.terminate()
            self.pool.join()
            self.pool = None


def merged_events(imu_times, frame_times_recorded, ground_truth_times=None):
    """(kind, index) in time order; at equal times IMU lines come first."""
    events = [(t, 0, "imu", i) for i, t in enumerate(imu_times)]
    events += [(t, 2, "frames", i) for i, t in enumerate(frame_times_recorded)]
    if ground_truth_times is not None:
        events += [(t, 1, "groundTruth", i) for i, t in enumerate(ground_truth_times)]
    events.sort(key=lambda e: (e[0], e[1], e[3]))
    return [(kind, index) for _, _, kind, index in events]


def write_ground_truth(path, imu):
    truth = imu.truth
    with open(path, "w", encoding="utf-8") as stream:
        for i, t in enumerate(imu.time):
            state = recording.ground_truth_state(t, truth.position[i], truth.rotation[i],
                                                 truth.velocity[i])
            state["gyroscopeBias"] = recording.vector(imu.gyroscope_bias[i])
            state["accelerometerBias"] = recording.vector(imu.accelerometer_bias[i])
            stream.write(recording.dumps(state) + "\n")


def parse_arguments(argv=None):
    d = Options()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    p.add_argument("--out", required=True, help="recording folder to write")
    p.add_argument("--seconds", type=float, default=d.seconds)
    p.add_argument("--seed", type=int, default=d.seed,
                   help="image noise, IMU noise and biases, and the scene's texture "
                        "unless --scene-seed")
    p.add_argument("--scene-seed", type=int, default=None,
                   help="the scene's texture; default: --seed. Recordings with the same scene seed "
                        "and other seeds show the same room with other noise")
    p.add_argument("--still-seconds", type=float, default=d.still_seconds,
                   help="standing still at the start, for initialisation")
    p.add_argument("--ramp-seconds", type=float, default=d.ramp_seconds,
                   help="smooth blend from rest into the motion")
    p.add_argument("--scene", choices=sorted(SCENES), default="",
                   help="default: the scenario's own scene")
    p.add_argument("--texel-size", type=float, default=0.0, help="metres; default per scene")
    p.add_argument("--rig", default="",
                   help="calibration.json whose cameras, extrinsics and time shift to render with; "
                        "replaces the camera options and --time-shift")
    p.add_argument("--camera-model", choices=sorted(CAMERA_DEFAULTS), default=d.camera_model)
    p.add_argument("--stereo", action="store_true")
    p.add_argument("--baseline", type=float, default=d.baseline, help="stereo baseline, metres")
    p.add_argument("--width", type=int, default=d.width)
    p.add_argument("--height", type=int, default=d.height)
    p.add_argument("--fps", type=float, default=d.fps)
    p.add_argument("--focal-length", type=float, default=0.0, help="pixels; default per model")
    p.add_argument("--no-distortion", action="store_true")
    p.add_argument("--camera-offset", type=float, nargs=3, default=d.camera_offset,
                   metavar=("X", "Y", "Z"), help="position of camera 0 in the IMU frame, metres")
    p.add_argument("--camera-rotation-deg", type=float, nargs=3, default=d.camera_rotation_deg,
                   metavar=("RX", "RY", "RZ"),
                   help="extra rotation of the cameras (rotation vector in camera axes, degrees)")
    p.add_argument("--time-shift", type=float, default=d.time_shift,
                   help="recorded frame time minus capture time in the IMU clock, seconds")
    p.add_argument("--omit-time-shift", action="store_true",
                   help="leave the time shift out of calibration.json")
    p.add_argument("--frame-gap", type=float, nargs=2, default=None, metavar=("START", "SECONDS"),
                   help="a camera blackout: no frames captured from START for SECONDS (IMU clock)")
    p.add_argument("--imu-rate", type=float, default=d.imu_rate, help="Hz")
    p.add_argument("--imu-grade", choices=sorted(IMU_GRADES), default=d.imu_grade,
                   help="noise densities, bias walks and bias spread of the IMU; the four options "
                        "below override single values")
    p.add_argument("--gyro-noise", type=float, default=None, help="rad/s/sqrt(Hz)")
    p.add_argument("--accel-noise", type=float, default=None, help="m/s^2/sqrt(Hz)")
    p.add_argument("--gyro-bias-walk", type=float, default=None, help="rad/s^2/sqrt(Hz)")
    p.add_argument("--accel-bias-walk", type=float, default=None, help="m/s^3/sqrt(Hz)")
    p.add_argument("--imu-noise-scale", type=float, default=d.imu_noise_scale,
                   help="multiplies the noise densities and bias walks (0.25: 4x quieter, 2: twice as noisy); "
                        "the datasheet keys of such an IMU scale with it")
    p.add_argument("--gyro-bias", type=float, nargs=3, default=None, metavar=("X", "Y", "Z"),
                   help="initial gyroscope bias, rad/s; default drawn from the seed")
    p.add_argument("--accel-bias", type=float, nargs=3, default=None, metavar=("X", "Y", "Z"),
                   help="initial accelerometer bias, m/s^2; default drawn from the seed")
    p.add_argument("--noiseless", action="store_true",
                   help="no IMU noise, no biases, no image noise")
    p.add_argument("--image-noise", type=float, default=d.image_noise, help="grey levels (sigma)")
    p.add_argument("--supersample", type=int, default=d.supersample,
                   help="rays per pixel along each axis (anti-aliasing)")
    p.add_argument("--video", choices=("mkv", "png"), default=d.video)
    p.add_argument("--depth", action="store_true",
                   help="also write depth/%%08d.png: per frame a 16-bit PNG of the first camera's "
                        "z-depth in millimetres (0: unknown)")
    p.add_argument("--groundtruth-lines", action="store_true",
                   help="also write top-level groundTruth lines into data.jsonl")
    p.add_argument("--vio-config", default="", help="YAML file copied as vio_config.yaml")
    p.add_argument("--plot", default="", help="PNG picture of the ground-truth trajectory")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--jobs", type=int, default=d.jobs,
                   help="render processes; 0: $ORVANTA_RENDER_JOBS, else one per core this process may use, at most 8")
    args = p.parse_args(argv)
    values = {k: v for k, v in vars(args).items()}
    for key in ("camera_offset", "camera_rotation_deg", "gyro_bias", "accel_bias", "frame_gap"):
        if values[key] is not None:
            values[key] = tuple(values[key])
    return Options(**values)


def main(argv=None):
    options = parse_arguments(argv)
    try:
        summary = generate(options)
    except (ValueError, RuntimeError, OSError) as error:
        print(f"generate.py: {error}", file=sys.stderr)
        return 1
    if not options.quiet:
        print(f"Wrote {summary['frames']} frames x {summary['cameras']} camera(s) and "
              f"{summary['imuSamples']} IMU samples to {options.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
