#!/usr/bin/python3
"""The whole calibration run from Python on a synthetic two-camera recording
with IMU data (60 s by default), split into corner detection, camera phase and
camera-IMU phase, against decoding the same videos with ffmpeg alone in the
same run (the floor of any run that reads every frame); then what it recovered
against the recording's ground truth.

    ORVANTA_BUILD_DIR=build /usr/bin/python3 bench/python_calibration.py [--seconds 60] [--visual-only]
        [--crossing-squares]

--crossing-squares draws the AprilGrid as printed, with a black square at every crossing of the
gaps between the tags.

The recording is generated once per build tree under <build>/synthetic/calibration-bench.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", SOURCE / "build")).resolve()
sys.path.insert(0, str(SOURCE / "tools"))

from synthetic.calibration import CalibrationOptions, generate_calibration  # noqa: E402
from synthetic.rotation import rigid_difference  # noqa: E402


def _after_detection_progress(text):
    """Detection rewrites one progress line and ends it with a newline."""
    start = text.find(b"Corner detection progress")
    return start >= 0 and text.find(b"\n", start) >= 0


# Output that ends each part of the run.
MARKERS = {
    "start": lambda text: b"--- Camera calibration phase" in text,
    "detected": _after_detection_progress,
    "camera": lambda text: b"--- IMU-camera extrinsics calibration phase" in text,
}

RUNNER = """
import argparse, sys
sys.path.insert(0, {module!r})
import orvanta_native
parser = argparse.ArgumentParser()
orvanta_native.calibration.define_args(parser)
args = orvanta_native.calibration.convert_args(parser.parse_args({argv!r}))
result = orvanta_native.calibration.run(args)
with open({result!r}, "w", encoding="utf-8") as stream:
    stream.write(result)
"""


def recording(seconds, time_offset, crossing_squares):
    name = f"stereo-{seconds:g}s" + ("-printed" if crossing_squares else "")
    folder = BUILD / "synthetic" / "calibration-bench" / name
    if not (folder / "complete").exists():
        options = CalibrationOptions(target="aprilgrid", cameras=2, frames=int(seconds * 10), fps=10.0,
                                     time_offset=time_offset, supersampling=2, crossing_squares=crossing_squares)
        generate_calibration(options, str(folder))
        (folder / "complete").write_text("")
    return folder


def decode_seconds(folder):
    started = time.perf_counter()
    for video in sorted(folder.glob("data*.mkv")):
        subprocess.run(["ffmpeg", "-v", "error", "-i", str(video), "-f", "null", "-"], check=True)
    return time.perf_counter() - started


def timed_run(argv, result_path):
    """Runs the calibration in a child whose C standard output is unbuffered,
    noting when each marker first appears."""
    code = RUNNER.format(module=str(BUILD / "wrappers" / "oak" / "python"), argv=argv, result=str(result_path))
    started = time.perf_counter()
    child = subprocess.Popen(["stdbuf", "-o0", sys.executable, "-c", code], stdout=subprocess.PIPE)
    seen, text = {}, b""
    while True:
        chunk = child.stdout.read1(65536)
        if not chunk:
            break
        text += chunk
        for name, marker in MARKERS.items():
            if name not in seen and marker(text):
                seen[name] = time.perf_counter() - started
    if child.wait() != 0:
        raise RuntimeError("the calibration run failed")
    seen["end"] = time.perf_counter() - started
    return seen


def accuracy(result, truth):
    cameras = result["calibration"]["cameras"]
    lines = []
    for i, (camera, expected) in enumerate(zip(cameras, truth["cameras"])):
        fx, fy, cx, cy = expected["intrinsics"]
        lines.append(f"camera {i}: focal {100 * (camera['focalLengthX'] / fx - 1):+.4f} % / "
                     f"{100 * (camera['focalLengthY'] / fy - 1):+.4f} %, principal point "
                     f"{camera['principalPointX'] - cx:+.3f} / {camera['principalPointY'] - cy:+.3f} px")
    estimated = [np.asarray(c["imuToCamera"]) for c in cameras]
    expected = [np.asarray(c["imuToCamera"]) for c in truth["cameras"]]
    metres, degrees = rigid_difference(estimated[1] @ np.linalg.inv(estimated[0]),
                                       expected[1] @ np.linalg.inv(expected[0]))
    lines.append(f"camera 0 to camera 1: {1000 * metres:.3f} mm, {degrees:.4f} degrees")
    if "accelerometer" in result["calibration"]:
        for i in range(len(cameras)):
            metres, degrees = rigid_difference(estimated[i], expected[i])
            lines.append(f"IMU to camera {i}: {1000 * metres:.3f} mm, {degrees:.4f} degrees")
        shift = cameras[0].get("imuToCameraShiftSeconds", 0.0)
        lines.append(f"time offset: {1000 * (shift - truth['timeOffsetSeconds']):+.3f} ms")
    images = len(cameras) * len(truth["frames"])
    lines.append(f"images with target corners: {len(result['report']['data'])} of {images}")
    for key in ("error_cam", "error_cam_imu"):
        errors = [e for row in result["report"]["data"] for e in row.get(key, [])]
        if errors:
            lines.append(f"mean reprojection error ({key}): {np.mean(errors):.4f} px over {len(errors)} corners")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--visual-only", action="store_true")
    parser.add_argument("--crossing-squares", action="store_true")
    options = parser.parse_args()
    folder = recording(options.seconds, 0.005, options.crossing_squares)
    with open(folder / "calibration_truth.json", encoding="utf-8") as stream:
        truth = json.load(stream)
    reference = decode_seconds(folder)
    argv = [str(folder), "--tag_size", "0.05", "--opt_cam_time_offset", "--output", str(folder / "estimated.json")]
    if options.visual_only:
        argv.append("--visual_only")
    result_path = folder / "result.json"
    seen = timed_run(argv, result_path)
    with open(result_path, encoding="utf-8") as stream:
        result = json.load(stream)

    start = seen.get("start", 0.0)
    detected = seen.get("detected", start)
    camera = seen.get("camera", seen["end"])
    parts = {"detection": detected - start, "camera phase": camera - detected, "camera-IMU phase": seen["end"] - camera}
    print(f"recording: {options.seconds:g} s, 2 cameras, {len(truth['frames'])} frames")
    print(f"reference: ffmpeg decoding of the videos {reference:.2f} s")
    for name, seconds in parts.items():
        print(f"{name:17s} {seconds:7.2f} s  {seconds / reference:6.2f} x reference")
    print(f"{'whole run':17s} {seen['end']:7.2f} s  {seen['end'] / reference:6.2f} x reference")
    for line in accuracy(result, truth):
        print(line)


if __name__ == "__main__":
    main()
