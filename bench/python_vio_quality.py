#!/usr/bin/python3
"""VIO accuracy and filter consistency on consumer-IMU walks.

    /usr/bin/python3 bench/python_vio_quality.py --build build [--cases walk-stereo,...] [--configs default,...]

Renders (once, cached under <build>/synthetic/vio-quality) recordings like a phone-class
device: 640x400 at 20 Hz, stereo or mono, a 200 Hz consumer-grade IMU (gyroscope 0.004
rad/s/sqrt(Hz), accelerometer 0.04 m/s^2/sqrt(Hz), bias walks 1e-4 and 1e-3, constant biases of
a few mrad/s and cm/s^2) and 1 grey level of pixel noise. Each recording is replayed through
`orvanta-replay` with each configuration, and the outputs are scored against the ground truth:

- ATE (SE(3)-aligned) in metres and as a share of the path, and the scale of a Sim(3) fit;
- the largest single-frame jump and the frame-to-frame jitter: the rms of the second difference
  of the aligned error (the part of the error that changes from frame to frame);
- the yaw error at the end and the gravity tilt, the angle between the true and the estimated
  vertical after the alignment (largest and mean), and the same angle without the alignment
  (both worlds have z up), which the position fit cannot tilt: at a standing start it shows the
  part of the accelerometer bias that no filter can tell from tilt;
- the position NEES: the aligned error against the output's own position covariance, which
  carries the filter's covariance scale (covarianceScale squared, 250000 by default) and is
  divided by it here (3 is consistent; larger, the filter is over-confident), mean and median;
- replay CPU seconds per frame (whole process, decoding included).

Configurations are YAML files under bench/vio_quality/ (name = file name without .yaml);
"default" runs the engine's defaults.
"""
import argparse
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic import evaluate  # noqa: E402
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
}


def recording(name, build, jobs):
    arguments = COMMON + CASES[name]
    key = hashlib.sha1(" ".join(arguments).encode()).hexdigest()[:10]
    folder = os.path.join(build, "synthetic", "vio-quality", f"{name}-{key}")
    if os.path.isfile(os.path.join(folder, "data.jsonl")):
        return folder
    partial = f"{folder}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    subprocess.run([sys.executable, GENERATOR, *arguments, "--out", partial, "--quiet", "--jobs", str(jobs)],
                   check=True)
    os.replace(partial, folder)
    return folder


def covariances(path):
    """Position covariances of the output lines, in line order."""
    result = []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if line:
                value = json.loads(line)
                if "position" in value and "orientation" in value:
                    result.append(np.array(value.get("positionCovariance", np.full((3, 3), np.nan))))
    return np.array(result)


def replay(folder, config, build, output):
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    command = [program, folder, "--output", output]
    if config != "default":
        command += ["--config", os.path.join(CONFIG_FOLDER, config + ".yaml")]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        raise RuntimeError(f"replay failed: {result.stderr.strip()[-500:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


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


def covariance_scale(config):
    """covarianceScale squared, from the configuration when it sets the key."""
    scale = 500.0
    if config != "default":
        with open(os.path.join(CONFIG_FOLDER, config + ".yaml"), encoding="utf-8") as stream:
            for line in stream:
                if line.split(":")[0].strip() == "covarianceScale":
                    scale = float(line.split(":")[1])
    return scale * scale


def score(folder, output, config="default"):
    truth = evaluate.read_ground_truth(folder)
    estimate = evaluate.read_estimate(output)
    cov = covariances(output)
    tracked = np.array([s == evaluate.TRACKING for s in estimate.status])
    metrics = evaluate.evaluate(estimate, truth, alignment="se3", tracking_only=True, rpe_distances=(1.0,))
    sim3 = evaluate.evaluate(estimate, truth, alignment="sim3", tracking_only=True, rpe_distances=())
    matched, reference = evaluate.associate(estimate.select(tracked), truth)
    keep = np.isin(estimate.time[tracked], matched.time)
    cov = cov[tracked][keep] / covariance_scale(config)
    transform = evaluate.align(matched.position, reference.position, "se3")
    aligned = transform.apply(matched.position)
    error = aligned - reference.position
    rotation_e = transform.rotation @ quaternion_to_matrix(matched.orientation)
    rotation_t = quaternion_to_matrix(reference.orientation)
    tilt = tilt_degrees(rotation_e, rotation_t)
    gravity_tilt = tilt_degrees(quaternion_to_matrix(matched.orientation), rotation_t)
    yaw = yaw_degrees(rotation_e, rotation_t)
    world_cov = np.einsum("ij,njk,lk->nil", transform.rotation, cov, transform.rotation)
    nees = np.array([e @ np.linalg.solve(c, e) if np.all(np.isfinite(c)) else np.nan
                     for e, c in zip(error, world_cov)])
    steps = np.diff(error, axis=0)
    jitter = np.diff(steps, axis=0)
    distance = float(np.sum(np.linalg.norm(np.diff(reference.position, axis=0), axis=1)))
    return {
        "ate": metrics["ateRmse"],
        "atePercent": 100.0 * metrics["ateRmse"] / distance,
        "scale": sim3["scaleError"],
        "jumpMax": float(np.max(np.linalg.norm(steps, axis=1))),
        "jitterRms": float(np.sqrt(np.mean(np.sum(jitter ** 2, axis=1)))),
        "yawEnd": float(yaw[-1]),
        "tiltMax": float(np.max(tilt)),
        "tiltMean": float(np.mean(tilt)),
        "gravityTiltMax": float(np.max(gravity_tilt)),
        "gravityTiltMean": float(np.mean(gravity_tilt)),
        "neesMean": float(np.nanmean(nees)),
        "neesMedian": float(np.nanmedian(nees)),
        "heightRange": float(np.ptp(error[:, 2])),
        "tracked": metrics["trackingFraction"],
        "frames": int(len(estimate.time)),
    }


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--configs", default="default,consumer-imu")
    p.add_argument("--jobs", type=int, default=4, help="render processes")
    p.add_argument("--json", default="", help="also write the metrics to this file")
    args = p.parse_args(argv)
    outputs = os.path.join(args.build, "synthetic", "vio-quality", "outputs")
    os.makedirs(outputs, exist_ok=True)
    results = {}
    header = (f"{'case':18} {'config':22} {'ATE m':>7} {'ATE %':>6} {'scale':>7} {'jump mm':>7} {'jitter mm':>9} "
              f"{'yaw°':>6} {'tilt° max/mean':>14} {'raw tilt°':>11} {'NEES mean/med':>14} {'cpu ms/frame':>12}")
    print(header, flush=True)
    for case in [c for c in args.cases.split(",") if c]:
        folder = recording(case, args.build, args.jobs)
        for config in [c for c in args.configs.split(",") if c]:
            output = os.path.join(outputs, f"{case}.{config}.jsonl")
            try:
                cpu, wall = replay(folder, config, args.build, output)
                m = score(folder, output, config)
            except (RuntimeError, evaluate.EvaluationError) as error:
                print(f"{case:18} {config:22} {error}", flush=True)
                continue
            m["cpuMsPerFrame"] = 1000.0 * cpu / max(1, m["frames"])
            results[f"{case}/{config}"] = m
            scale = "n/a" if m["scale"] is None else f"{m['scale'] * 100:+.1f}%"
            print(f"{case:18} {config:22} {m['ate']:7.4f} {m['atePercent']:6.3f} {scale:>7} "
                  f"{m['jumpMax'] * 1000:7.1f} {m['jitterRms'] * 1000:9.2f} {m['yawEnd']:6.2f} "
                  f"{m['tiltMax']:6.2f}/{m['tiltMean']:<7.2f} {m['gravityTiltMax']:5.2f}/{m['gravityTiltMean']:<5.2f} "
                  f"{m['neesMean']:6.1f}/{m['neesMedian']:<7.1f} "
                  f"{m['cpuMsPerFrame']:12.2f}", flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
