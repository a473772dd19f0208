#!/usr/bin/python3
"""VIO accuracy and filter consistency on consumer-IMU walks.

    /usr/bin/python3 bench/python_vio_quality.py --build build [--cases walk-stereo,...] [--configs default,...]

Renders (once, cached under <build>/synthetic/vio-quality) recordings like a phone-class
device: 640x400 at 20 Hz, stereo or mono, a 200 Hz consumer-grade IMU (gyroscope 0.004
rad/s/sqrt(Hz), accelerometer 0.04 m/s^2/sqrt(Hz), bias walks 1e-4 and 1e-3, constant biases of
a few mrad/s and cm/s^2) and 1 grey level of pixel noise. Each recording is replayed through
`orvanta-replay` with each configuration, and the outputs are scored against the ground truth:

- ATE (SE(3)-aligned) in metres and as a share of the path, and the scale of a Sim(3) fit;
- the largest single-frame jump (position and yaw error change from one output to the next) and
  the frame-to-frame jitter: the rms of the second difference of the aligned error (the part of
  the error that changes from frame to frame);
- the yaw error at the end (the yaw drift) and the gravity tilt, the angle between the true and the estimated
  vertical after the alignment (largest and mean), and the same angle without the alignment
  (both worlds have z up), which the position fit cannot tilt: at a standing start it shows the
  part of the accelerometer bias that no filter can tell from tilt, so the raw tilt is also given
  as its mean once the device moves (the goal is judged there);
- the position NEES: the error against the output's own position covariance, which carries the
  filter's covariance scale (covarianceScale squared, 250000 by default) and is divided by it
  here (3 is consistent; larger, the filter is over-confident), mean and median; the
  orientation NEES likewise, the rotation error (a world-axis rotation vector) against the
  output's orientation covariance (3 is consistent). The filter fixes the position and heading
  of its first pose, so for the NEES the estimate is anchored there (shift and turn about the
  vertical), not fitted over the whole path;
- replay CPU seconds per frame (whole process, decoding included).

Configurations are YAML files under bench/vio_quality/ (name = file name without .yaml);
"default" runs the engine's defaults (the SLAM modes: consumer-imu-set-slam, -aft, -aft-slam and
sliding-window-consumer-imu). `--parallel N` runs N replays side by side. `--seeds 1,2,3` renders
each case once per seed (in place of the case's own) and ends with the median and the range over
the seeds of each case and configuration; `--seconds S` shortens or lengthens every case. Where
SLAM runs, its map is exported at the end and its key frames are scored too (map ATE).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic import acceptance, evaluate  # noqa: E402
from synthetic.rotation import quaternion_to_matrix  # noqa: E402

GENERATOR = os.path.join(ROOT, "tools", "synthetic", "generate.py")
CONFIG_FOLDER = os.path.join(ROOT, "bench", "vio_quality")
COMMON = ["--width", "640", "--height", "400", "--fps", "20", "--imu-rate", "200", "--imu-grade", "consumer",
          "--image-noise", "1", "--still-seconds", "2"]
CASES = {
    "walk-stereo": ["--scenario", "walk", "--seconds", "40", "--stereo", "--seed", "11"],
    "walk-mono": ["--scenario", "walk", "--seconds", "40", "--seed", "11"],
    "fisheye-stereo": ["--scenario", "walk", "--seconds", "40", "--stereo", "--camera-model", "kannala-brandt4",
                       "--seed", "12"],
    "shake-stereo": ["--scenario", "shake", "--seconds", "40", "--stereo", "--seed", "13"],
    "walk-stereo-120s": ["--scenario", "walk", "--seconds", "120", "--stereo", "--seed", "14"],
    # The cameras go dark for 2 s while walking; only the IMU carries the state across.
    # The same walk with an IMU twice as noisy as the consumer one.
    "noisy-imu-stereo": ["--scenario", "walk", "--seconds", "40", "--stereo", "--seed", "16", "--imu-noise-scale", "2"],
    "blackout-stereo": ["--scenario", "walk", "--seconds", "40", "--stereo", "--seed", "15", "--frame-gap", "20", "2"],
}


def case_arguments(name, seed=None, seconds=None):
    """The generator's arguments of a case, with its seed and length replaced when given."""
    arguments = list(CASES[name])
    for option, value in (("--seed", seed), ("--seconds", seconds)):
        if value is not None:
            arguments[arguments.index(option) + 1] = str(value)
    return arguments


def recording(name, build, jobs, seed=None, seconds=None):
    label = name if seed is None else f"{name}@{seed}"
    return recording_of(COMMON + case_arguments(name, seed, seconds), label, build, jobs)


def cached_folder(arguments, label, build):
    """Where the recording the generator makes with these arguments is cached (rendered or not)."""
    key = hashlib.sha1(" ".join(arguments).encode()).hexdigest()[:10]
    return os.path.join(build, "synthetic", "vio-quality", f"{label}-{key}")


def recording_of(arguments, label, build, jobs):
    """The recording the generator makes with these arguments, rendered once and cached by them."""
    folder = cached_folder(arguments, label, build)
    if os.path.isfile(os.path.join(folder, "data.jsonl")):
        return folder
    partial = f"{folder}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    subprocess.run([sys.executable, GENERATOR, *arguments, "--out", partial, "--quiet", "--jobs", str(jobs)],
                   check=True)
    try:
        os.replace(partial, folder)
    except OSError:
        # Another bench rendered the same recording meanwhile (a shared cache):
        # keep the one already in place.
        if not os.path.isfile(os.path.join(folder, "data.jsonl")):
            raise
        shutil.rmtree(partial, ignore_errors=True)
    return folder


def covariances(path):
    """Position and orientation covariances of the output lines, in line order (NaN where a line
    has none)."""
    missing = np.full((3, 3), np.nan)
    position, orientation = [], []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if line:
                value = json.loads(line)
                if "position" in value and "orientation" in value:
                    position.append(np.array(value.get("positionCovariance") or missing, dtype=float))
                    orientation.append(np.array(value.get("orientationCovariance") or missing, dtype=float))
    return np.array(position), np.array(orientation)


def config_text(config):
    """The named configuration's YAML text; none for "default"."""
    if config == "default":
        return ""
    with open(os.path.join(CONFIG_FOLDER, config + ".yaml"), encoding="utf-8") as stream:
        return stream.read()


def replay_config(config, output, extra=""):
    """The configuration file replayed: the named one (none for "default") with the output's
    extra fields switched on, which carry the orientation covariance, and with SLAM's map exported
    beside the output (written only where SLAM runs); `extra` (YAML lines) is added last."""
    text = config_text(config)
    path = output + ".replay.yaml"
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text.rstrip("\n") + f"\noutputExtraJson: true\nmapJsonPath: {map_export(output)}\n" + extra)
    return path


def map_export(output):
    return output + ".map.jsonl"


def replay(folder, config, build, output, extra=""):
    """Replays one recording (`extra`: YAML lines added to its configuration); the CPU seconds and
    wall seconds of that process alone (replays may run side by side)."""
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    if os.path.exists(map_export(output)):
        os.remove(map_export(output))
    command = [program, folder, "--output", output, "--config", replay_config(config, output, extra)]
    started = time.monotonic()
    with open(output + ".log", "w+", encoding="utf-8") as log:
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - started
        if process.returncode != 0:
            log.seek(0)
            raise RuntimeError(f"replay failed ({process.returncode}): {log.read().strip()[-500:]}")
    return usage.ru_utime + usage.ru_stime, wall


def tilt_degrees(estimated, true):
    """Angles between the true and the estimated world vertical (z) seen in the device frame."""
    e = np.einsum("nji,j->ni", estimated, np.array([0.0, 0.0, 1.0]))
    t = np.einsum("nji,j->ni", true, np.array([0.0, 0.0, 1.0]))
    return np.degrees(np.arccos(np.clip(np.sum(e * t, axis=1), -1.0, 1.0)))


def yaw_degrees(estimated, true):
    relative = np.einsum("nji,njk->nik", true, estimated)  # R_t^T R_e in the device frame
    forward = np.einsum("nij,njk,k->ni", true, relative, np.array([1.0, 0.0, 0.0]))
    truth_forward = np.einsum("nij,j->ni", true, np.array([1.0, 0.0, 0.0]))
    a = np.arctan2(forward[:, 1], forward[:, 0]) - np.arctan2(truth_forward[:, 1], truth_forward[:, 0])
    return np.degrees((a + np.pi) % (2 * np.pi) - np.pi)


def rotation_vectors(rotations):
    """Log of each rotation matrix (rotation vectors, radians)."""
    angle = np.arccos(np.clip((np.trace(rotations, axis1=1, axis2=2) - 1.0) / 2.0, -1.0, 1.0))
    axis = np.stack([rotations[:, 2, 1] - rotations[:, 1, 2], rotations[:, 0, 2] - rotations[:, 2, 0],
                     rotations[:, 1, 0] - rotations[:, 0, 1]], axis=1)
    factor = np.where(angle > 1e-12, angle / (2.0 * np.sin(np.maximum(angle, 1e-12))), 0.5)
    return axis * factor[:, None]


def heading_turn(estimated, true):
    """The rotation about the vertical that best turns the estimated device rotation into the
    true one."""
    d = true @ estimated.T
    yaw = np.arctan2(d[1, 0] - d[0, 1], d[0, 0] + d[1, 1])
    c, s = np.cos(yaw), np.sin(yaw)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def nees(errors, covariances):
    """e^T C^-1 e per row; NaN where the covariance is missing or singular."""
    result = np.full(len(errors), np.nan)
    for i, (e, c) in enumerate(zip(errors, covariances)):
        if np.all(np.isfinite(c)) and np.linalg.matrix_rank(c) == 3:
            result[i] = e @ np.linalg.solve(c, e)
    return result


def nan_statistic(function, values):
    """function of the finite values; NaN when there are none (outputs without the field)."""
    finite = values[np.isfinite(values)]
    return float(function(finite)) if len(finite) else float("nan")


def covariance_scale(config):
    """covarianceScale squared, from the configuration when it sets the key."""
    scale = 500.0
    for line in config_text(config).splitlines():
        if line.split(":")[0].strip() == "covarianceScale":
            scale = float(line.split(":")[1])
    return scale * scale


def map_ate(output, truth):
    """ATE (SE(3)-aligned) of the saved map's key frames; NaN without a map."""
    path = map_export(output)
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return float("nan")
    key_frames = evaluate.read_estimate(path)
    matched, reference = evaluate.associate(key_frames, truth)
    if len(matched.time) < 3:
        return float("nan")
    transform = evaluate.align(matched.position, reference.position, "se3")
    return float(np.sqrt(np.mean(np.sum((transform.apply(matched.position) - reference.position) ** 2, axis=1))))


def score(folder, output, config="default"):
    truth = evaluate.read_ground_truth(folder)
    estimate = evaluate.read_estimate(output)
    position_cov, orientation_cov = covariances(output)
    tracked = np.array([s == evaluate.TRACKING for s in estimate.status])
    metrics = evaluate.evaluate(estimate, truth, alignment="se3", tracking_only=True, rpe_distances=(1.0,))
    sim3 = evaluate.evaluate(estimate, truth, alignment="sim3", tracking_only=True, rpe_distances=())
    matched, reference = evaluate.associate(estimate.select(tracked), truth)
    keep = np.isin(estimate.time[tracked], matched.time)
    position_cov = position_cov[tracked][keep] / covariance_scale(config)
    orientation_cov = orientation_cov[tracked][keep] / covariance_scale(config)
    transform = evaluate.align(matched.position, reference.position, "se3")
    aligned = transform.apply(matched.position)
    error = aligned - reference.position
    rotation_e = transform.rotation @ quaternion_to_matrix(matched.orientation)
    rotation_t = quaternion_to_matrix(reference.orientation)
    tilt = tilt_degrees(rotation_e, rotation_t)
    gravity_tilt = tilt_degrees(quaternion_to_matrix(matched.orientation), rotation_t)
    yaw = yaw_degrees(rotation_e, rotation_t)
    # Standing, a constant accelerometer bias is indistinguishable from tilt.
    speed = np.linalg.norm(np.diff(reference.position, axis=0), axis=1) / np.maximum(np.diff(reference.time), 1e-9)
    moving = np.concatenate([[False], np.maximum.accumulate(speed > acceptance.MOTION_SPEED)])
    # The filter's covariance describes its error from where it started: position and heading
    # of the first pose are fixed, not estimated. The NEES therefore anchors the estimate at the
    # first tracked pose (shift and turn about the vertical) instead of the whole-path fit, which
    # would leave the start an error the covariance was never meant to hold. Both covariances
    # are in the estimate's world axes and turn with it.
    turn = heading_turn(quaternion_to_matrix(matched.orientation[0]), rotation_t[0])
    anchored = (matched.position - matched.position[0]) @ turn.T + reference.position[0]
    position_nees = nees(anchored - reference.position, np.einsum("ij,njk,lk->nil", turn, position_cov, turn))
    # The orientation error as the output's covariance reads it: R_true = Exp(θ) R_estimate,
    # θ in world axes.
    rotation_anchored = turn @ quaternion_to_matrix(matched.orientation)
    theta = rotation_vectors(np.einsum("nij,nkj->nik", rotation_t, rotation_anchored))
    orientation_nees = nees(theta, np.einsum("ij,njk,lk->nil", turn, orientation_cov, turn))
    steps = np.diff(error, axis=0)
    jitter = np.diff(steps, axis=0)
    yaw_steps = (np.diff(yaw) + 180.0) % 360.0 - 180.0
    distance = float(np.sum(np.linalg.norm(np.diff(reference.position, axis=0), axis=1)))
    return {
        "ate": metrics["ateRmse"],
        "mapAte": map_ate(output, truth),
        "atePercent": 100.0 * metrics["ateRmse"] / distance,
        "scale": sim3["scaleError"],
        "jumpMax": float(np.max(np.linalg.norm(steps, axis=1))),
        "jumpsOver2cm": int(np.sum(np.linalg.norm(steps, axis=1) > 0.02)),
        "yawJumpMax": float(np.max(np.abs(yaw_steps))),
        "jitterRms": float(np.sqrt(np.mean(np.sum(jitter ** 2, axis=1)))),
        "yawEnd": float(yaw[-1]),
        "yawAbsMax": float(np.max(np.abs(yaw))),
        "tiltMax": float(np.max(tilt)),
        "tiltMean": float(np.mean(tilt)),
        "gravityTiltMax": float(np.max(gravity_tilt)),
        "gravityTiltMean": float(np.mean(gravity_tilt)),
        "gravityTiltMovingMean": nan_statistic(np.mean, np.where(moving, gravity_tilt, np.nan)),
        "neesMean": nan_statistic(np.mean, position_nees),
        "neesMedian": nan_statistic(np.median, position_nees),
        "orientationNeesMean": nan_statistic(np.mean, orientation_nees),
        "orientationNeesMedian": nan_statistic(np.median, orientation_nees),
        "heightRange": float(np.ptp(error[:, 2])),
        "tracked": metrics["trackingFraction"],
        "frames": int(len(estimate.time)),
    }


def print_seed_summary(results, labels, configs):
    """Median and range over the seeds of ATE, the saved map's key frames' ATE (where SLAM ran),
    largest jump, scale error and CPU per frame."""
    print(f"\n{'case':18} {'config':28} {'seeds':>5} {'ATE mm median [min-max]':>26} {'map ATE mm [min-max]':>24} "
          f"{'jump mm median [max]':>21} {'>2cm':>5} {'scale % median [worst]':>23} {'cpu ms/frame':>12}")
    for case in dict.fromkeys(label.split("@")[0] for label in labels):
        for config in configs:
            runs = [m for key, m in results.items()
                    if key.split("/")[0].split("@")[0] == case and key.split("/", 1)[1] == config]
            if not runs:
                continue
            ate = np.array([m["ate"] for m in runs]) * 1000.0
            mapped = np.array([m.get("mapAte", np.nan) for m in runs]) * 1000.0
            mapped = mapped[np.isfinite(mapped)]
            map_text = (f"{np.median(mapped):9.1f} [{mapped.min():5.1f}-{mapped.max():6.1f}]" if len(mapped)
                        else f"{'-':>24}")
            jump = np.array([m["jumpMax"] for m in runs]) * 1000.0
            scale = np.array([100.0 * m["scale"] if m["scale"] is not None else np.nan for m in runs])
            cpu = np.array([m["cpuMsPerFrame"] for m in runs])
            over = int(np.median([m["jumpsOver2cm"] for m in runs]))
            worst = scale[np.nanargmax(np.abs(scale))] if np.any(np.isfinite(scale)) else float("nan")
            print(f"{case:18} {config:28} {len(runs):5d} {np.median(ate):9.1f} [{ate.min():6.1f}-{ate.max():7.1f}] "
                  f"{map_text} {np.median(jump):10.1f} [{jump.max():7.1f}] {over:5d} {np.nanmedian(scale):+10.2f} [{worst:+8.2f}] "
                  f"{np.median(cpu):12.2f}", flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--configs", default="default,consumer-imu")
    p.add_argument("--jobs", type=int, default=4, help="render processes")
    p.add_argument("--parallel", type=int, default=1,
                   help="replays run side by side (CPU per frame is each replay's own)")
    p.add_argument("--json", default="", help="also write the metrics to this file")
    p.add_argument("--seeds", default="", help="comma-separated seeds: each case once per seed")
    p.add_argument("--seconds", type=float, default=None, help="length of every case, seconds")
    args = p.parse_args(argv)
    # The outputs stay with this build tree: the recordings folder may be shared by several trees
    # (a link to one cache), whose runs of the same case and configuration would overwrite each other.
    outputs = os.path.join(args.build, "synthetic", "vio-quality-outputs")
    os.makedirs(outputs, exist_ok=True)
    results = {}
    header = (f"{'case':18} {'config':22} {'ATE m':>7} {'ATE %':>6} {'scale':>7} {'jump mm':>7} {'yaw jump°':>9} "
              f"{'jitter mm':>9} {'yaw°':>6} {'tilt° max/mean':>14} {'raw tilt°':>11} {'moving':>6} {'NEES p mean/med':>15} "
              f"{'NEES o mean/med':>15} {'cpu ms/frame':>12} {'map ATE mm':>10}")
    print(header, flush=True)
    configs = [c for c in args.configs.split(",") if c]
    seeds = [int(s) for s in args.seeds.split(",") if s] or [None]
    cases = [(case, seed) for case in args.cases.split(",") if case for seed in seeds]
    folders = {}
    for case, seed in cases:
        label = case if seed is None else f"{case}@{seed}"
        folders[label] = recording(case, args.build, args.jobs, seed, args.seconds)
    runs = [(label, config) for label in folders for config in configs]

    def run(case_config):
        case, config = case_config
        output = os.path.join(outputs, f"{case}.{config}.jsonl")
        try:
            cpu, _ = replay(folders[case], config, args.build, output)
            m = score(folders[case], output, config)
        except (RuntimeError, evaluate.EvaluationError) as error:
            return case, config, error
        m["cpuMsPerFrame"] = 1000.0 * cpu / max(1, m["frames"])
        return case, config, m

    with ThreadPoolExecutor(max(1, args.parallel)) as pool:
        for case, config, m in pool.map(run, runs):
            if not isinstance(m, dict):
                print(f"{case:18} {config:22} {m}", flush=True)
                continue
            results[f"{case}/{config}"] = m
            scale = "n/a" if m["scale"] is None else f"{m['scale'] * 100:+.1f}%"
            print(f"{case:18} {config:22} {m['ate']:7.4f} {m['atePercent']:6.3f} {scale:>7} "
                  f"{m['jumpMax'] * 1000:7.1f} {m['yawJumpMax']:9.2f} {m['jitterRms'] * 1000:9.2f} {m['yawEnd']:6.2f} "
                  f"{m['tiltMax']:6.2f}/{m['tiltMean']:<7.2f} {m['gravityTiltMax']:5.2f}/{m['gravityTiltMean']:<5.2f} "
                  f"{m['gravityTiltMovingMean']:6.2f} "
                  f"{m['neesMean']:7.1f}/{m['neesMedian']:<7.1f} "
                  f"{m['orientationNeesMean']:7.1f}/{m['orientationNeesMedian']:<7.1f} "
                  f"{m['cpuMsPerFrame']:12.2f} {m['mapAte'] * 1000:10.1f}", flush=True)
    if seeds != [None]:
        print_seed_summary(results, folders, configs)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
