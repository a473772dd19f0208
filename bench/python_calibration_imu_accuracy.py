#!/usr/bin/python3
"""What the camera-IMU phase recovers on longer synthetic stereo recordings with
IMU data (60 s by default; a circle grid, or with --target aprilgrid an AprilGrid
drawn as printed, with the black squares at its gap crossings) against their ground truth, with the
IMU exact (with constant biases) and with the IMU noise the tool assumes by
default, and whether the accuracy bounds hold:

- exact IMU: camera-to-IMU within 1 mm and 0.05 degrees, time offset within
  0.5 ms, gravity direction within 0.05 degrees, biases within 1e-4;
- white noise at the tool's default densities (accelerometer 0.016 m/s^2/sqrt(Hz),
  gyroscope 0.000282 rad/s/sqrt(Hz)), and the same with the biases walking at the
  tool's default rates (0.001 m/s^3/sqrt(Hz), 0.0001 rad/s^2/sqrt(Hz)):
  camera-to-IMU within 0.1 degrees and 5 mm, time offset within 0.5 ms.

    ORVANTA_BUILD_DIR=build /usr/bin/python3 bench/python_calibration_imu_accuracy.py [--seconds 60] [--case noisy]
        [--target circlegrid|aprilgrid]

Gravity is read from the verbose iteration tables, which only the test helper
module orvanta_native_testing switches on (built with the Python module). The
recordings are generated once per build tree under
<build>/synthetic/calibration-imu-bench; each takes about 13 MB per 30 s.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", SOURCE / "build")).resolve()
sys.path.insert(0, str(SOURCE / "tools"))

from synthetic.calibration import CalibrationOptions, generate_calibration  # noqa: E402
from synthetic.imu import ImuNoise  # noqa: E402
from synthetic.rotation import rigid_difference  # noqa: E402

TIME_OFFSET = 0.005
BIASES = dict(gyroscope_bias=(0.002, -0.003, 0.001), accelerometer_bias=(0.05, -0.08, 0.06))
WHITE = dict(gyroscope_noise_density=0.000282, accelerometer_noise_density=0.016)
WALK = dict(gyroscope_bias_walk=0.0001, accelerometer_bias_walk=0.001)
# name: (IMU noise, bounds); bounds in mm, degrees, ms, degrees, m/s^2 and rad/s
CASES = {
    "exact": (ImuNoise(**BIASES), dict(mm=1.0, degrees=0.05, ms=0.5, gravity=0.05, accelerometer=1e-4,
                                       gyroscope=1e-4)),
    "noisy": (ImuNoise(**WHITE, **BIASES), dict(mm=5.0, degrees=0.1, ms=0.5)),
    "noisy-walk": (ImuNoise(**WHITE, **WALK, **BIASES), dict(mm=5.0, degrees=0.1, ms=0.5)),
}

RUNNER = """
import argparse, sys
sys.path.insert(0, {module!r})
import orvanta_native, orvanta_native_testing
parser = argparse.ArgumentParser()
orvanta_native.calibration.define_args(parser)
args = orvanta_native.calibration.convert_args(parser.parse_args({argv!r}))
orvanta_native_testing.setCalibrationVerbose(args, True)
result = orvanta_native.calibration.run(args)
with open({result!r}, "w", encoding="utf-8") as stream:
    stream.write(result)
"""


# target: (the tool's target arguments, extra recording options)
TARGETS = {
    "circlegrid": (["--pattern_type", "circlegrid-11x4", "--tag_size", "0.04"], {}),
    "aprilgrid": (["--tag_size", "0.05"], dict(crossing_squares=True)),
}


def recording(case, seconds, target):
    name = f"{case}-{seconds:g}s" + ("" if target == "circlegrid" else f"-{target}")
    folder = BUILD / "synthetic" / "calibration-imu-bench" / name
    if not (folder / "complete").exists():
        options = CalibrationOptions(target=target, cameras=2, frames=int(seconds * 10), fps=10.0,
                                     time_offset=TIME_OFFSET, imu_noise=CASES[case][0], supersampling=2,
                                     **TARGETS[target][1])
        generate_calibration(options, str(folder))
        (folder / "complete").write_text("")
    return folder


def calibrate(folder, target):
    """The run's result and its standard output."""
    argv = [str(folder), *TARGETS[target][0], "--opt_cam_time_offset", "--cam_model", "pinhole-radtan8,kb4"]
    result_path = folder / "result.json"
    code = RUNNER.format(module=str(BUILD / "wrappers" / "oak" / "python"), argv=argv, result=str(result_path))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"the calibration run failed:\n{child.stderr[-2000:]}")
    with open(result_path, encoding="utf-8") as stream:
        return json.load(stream), child.stdout


def last_vector(output, label):
    values = re.findall(re.escape(label) + r": \[([^\]]*)\]", output)
    return np.array([float(v) for v in values[-1].split()])


def angle_degrees(a, b):
    cosine = a @ b / (np.linalg.norm(a) * np.linalg.norm(b))
    return float(np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0))))


def figures(result, output, truth):
    """Name -> (value, bound key): the worst camera for the transforms."""
    calibration = result["calibration"]
    cameras = calibration["cameras"]
    differences = [rigid_difference(np.asarray(c["imuToCamera"]), np.asarray(e["imuToCamera"]))
                   for c, e in zip(cameras, truth["cameras"])]
    shift = cameras[0].get("imuToCameraShiftSeconds", 0.0)
    # The estimated gravity is the negated gravitational acceleration.
    gravity = last_vector(output, "Gravity")
    return {
        "camera-to-IMU translation (mm)": (1000 * max(d[0] for d in differences), "mm"),
        "camera-to-IMU rotation (degrees)": (max(d[1] for d in differences), "degrees"),
        "time offset (ms)": (abs(1000.0 * (shift - truth["timeOffsetSeconds"])), "ms"),
        "gravity direction (degrees)": (angle_degrees(gravity, -np.asarray(truth["gravity"])), "gravity"),
        "gravity length - 9.81 (m/s^2)": (abs(np.linalg.norm(gravity) - np.linalg.norm(truth["gravity"])), None),
        "accelerometer bias (m/s^2, largest axis)": (
            np.abs(np.subtract(calibration["accelerometer"]["additiveBias"], truth["accelerometerBias"])).max(),
            "accelerometer"),
        "gyroscope bias (rad/s, largest axis)": (
            np.abs(np.subtract(calibration["gyroscope"]["additiveBias"], truth["gyroscopeBias"])).max(), "gyroscope"),
    }


def reprojection(result, key):
    errors = [e for row in result["report"]["data"] for e in row.get(key, [])]
    return float(np.mean(errors)) if errors else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="default: all")
    parser.add_argument("--target", choices=sorted(TARGETS), default="circlegrid")
    options = parser.parse_args()
    missed = []
    for case in options.case or list(CASES):
        folder = recording(case, options.seconds, options.target)
        with open(folder / "calibration_truth.json", encoding="utf-8") as stream:
            truth = json.load(stream)
        started = time.perf_counter()
        result, output = calibrate(folder, options.target)
        seconds = time.perf_counter() - started
        bounds = CASES[case][1]
        print(f"== {case}, {options.target}: {options.seconds:g} s, 2 cameras, {len(truth['frames'])} frames, run {seconds:.1f} s")
        print(f"   mean reprojection error: camera phase {reprojection(result, 'error_cam'):.4f} px, "
              f"camera-IMU phase {reprojection(result, 'error_cam_imu'):.4f} px")
        for name, (value, key) in figures(result, output, truth).items():
            bound = bounds.get(key)
            verdict = "" if bound is None else (f"  within {bound:g}" if value <= bound else f"  MISSED {bound:g}")
            print(f"   {name:42s} {value:11.3g}{verdict}")
            if bound is not None and value > bound:
                missed.append(f"{case}: {name}")
    if missed:
        print("bounds missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()
