#!/usr/bin/python3
"""The calibration tool judged by the VIO run its result drives: a synthetic calibration
recording is calibrated from Python, a walk is rendered through the same rig, and the walk is
replayed (a) with the true calibration.json and (b) with the estimated one. It prints both ATEs
(SE(3)-aligned RMSE against the ground truth) and their ratio (goal: at most 1.1), and how long
each step took. A third replay, with the true focal lengths scaled by 1 + 1e-5, gives the ratio's
floor: how far the ATE of one walk moves for a calibration change far below any estimate's error
(on one 20 s walk it moved by up to 15 %, so the ratio is judged over three walks by default). With --swap (or when the ratio misses the goal) it replays the walk again with
the estimate in which one quantity at a time is put back to its true value (intrinsics,
distortion, both, IMU-to-camera transforms, time shift), which shows what drives the ratio.

    ORVANTA_BUILD_DIR=build /usr/bin/python3 bench/python_calibration_vio.py [--rig radtan8-kb4]
        [--target circlegrid] [--calibration-seconds 20] [--walk-seconds 20] [--walks 3] [--swap] [--long]

Rigs: "radtan8-stereo" (default: camera 0 of the calibration recordings and a second
radial-tangential 8 camera where their camera 1 sits), "radtan8-kb4" (the calibration
recordings' own pair, a radial-tangential 8 and a Kannala-Brandt 4 camera) and "radtan8-mono"
(camera 0 alone); all with IMU data and a 5 ms camera time offset.

Recordings are generated once per build tree under <build>/synthetic/calibration-vio, keyed by
their settings; the calibration and the replays run every time.
"""

import argparse
import copy
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
from unittest import mock

import numpy as np

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", SOURCE / "build")).resolve()
CACHE = BUILD / "synthetic" / "calibration-vio"
sys.path.insert(0, str(SOURCE / "tools"))

from synthetic import acceptance, evaluate  # noqa: E402
from synthetic import calibration as calibration_recordings  # noqa: E402
from synthetic.calibration import CalibrationOptions, generate_calibration  # noqa: E402
from synthetic.camera import Intrinsics, PinholeRadtan8Camera  # noqa: E402
from synthetic.generate import Options, generate  # noqa: E402
from synthetic.rotation import rigid_difference  # noqa: E402

TIME_OFFSET = 0.005  # recorded frame time minus capture time, as in the calibration acceptance test
GOAL = 1.1
# Calibration arguments per target: the recording's own pattern and the rig's camera models.
TARGET_ARGUMENTS = {
    "aprilgrid": ["--tag_size", "0.05"],
    "circlegrid": ["--pattern_type", "circlegrid-11x4", "--tag_size", "0.04"],
}

OWN_CAMERAS = calibration_recordings.default_cameras


def radtan8_pair(width, height):
    """Camera 0 of the calibration recordings and a second radial-tangential 8 camera."""
    scale = width / 640.0
    second = PinholeRadtan8Camera(
        Intrinsics(452.0 * scale, 453.1 * scale, 318.2 * scale, 241.4 * scale, width, height),
        (-0.2, 0.04, -1.0e-4, 2.0e-4, -0.005, 0.012, 0.001, 0.0))
    return [OWN_CAMERAS(width, height)[0], second]


# Rig: (cameras, the cameras in place of the calibration recordings' own (None: theirs), models).
RIGS = {
    "radtan8-stereo": (2, radtan8_pair, "pinhole-radtan8,pinhole-radtan8"),
    "radtan8-kb4": (2, None, "pinhole-radtan8,kb4"),
    "radtan8-mono": (1, None, "pinhole-radtan8"),
}

RUNNER = """
import argparse, sys
sys.path.insert(0, {module!r})
import orvanta_native
parser = argparse.ArgumentParser()
orvanta_native.calibration.define_args(parser)
args = orvanta_native.calibration.convert_args(parser.parse_args({argv!r}))
orvanta_native.calibration.run(args)
"""

# Estimate keys put back to the truth, one group at a time. Focal length and distortion are
# estimated together and partly stand in for each other: one of them alone put back can do worse
# than neither, so they are also put back together.
INTRINSICS = ("focalLengthX", "focalLengthY", "principalPointX", "principalPointY")
SWAPS = {
    "intrinsics": INTRINSICS,
    "distortion": ("distortionCoefficients",),
    "intrinsics and distortion": INTRINSICS + ("distortionCoefficients",),
    "extrinsics": ("imuToCamera",),
    "time shift": ("imuToCameraShiftSeconds",),
}


def cached(name, settings, make):
    """The folder of a generated recording, generated when missing."""
    key = hashlib.sha1(json.dumps(settings, sort_keys=True).encode()).hexdigest()[:10]
    folder = CACHE / f"{name}-{key}"
    if (folder / "complete").exists():
        return folder, 0.0
    shutil.rmtree(folder, ignore_errors=True)
    started = time.perf_counter()
    make(folder)
    (folder / "complete").write_text("")
    return folder, time.perf_counter() - started


def calibration_recording(rig, target, seconds):
    count, cameras, _ = RIGS[rig]
    options = CalibrationOptions(target=target, cameras=count, frames=int(round(seconds * 10)), fps=10.0,
                                 time_offset=TIME_OFFSET, supersampling=2)
    settings = {"rig": rig, "target": target, "frames": options.frames, "offset": TIME_OFFSET, "supersampling": 2}

    def make(folder):
        # The calibration recordings take their cameras from default_cameras only.
        with mock.patch.object(calibration_recordings, "default_cameras", cameras or OWN_CAMERAS):
            generate_calibration(options, str(folder))

    return cached(f"calibration-{rig}-{target}", settings, make)


def walk_recording(rig_file, seconds, seed):
    with open(rig_file, encoding="utf-8") as stream:
        rig = json.load(stream)
    settings = {"rig": rig, "seconds": seconds, "seed": seed}

    def make(folder):
        generate(Options(scenario="walk", out=str(folder), seconds=seconds, seed=seed, rig=str(rig_file), jobs=4))

    return cached(f"walk-{seconds:g}s-seed{seed}", settings, make)


def calibrate(folder, rig, target, output, log):
    argv = [str(folder), *TARGET_ARGUMENTS[target], "--cam_model", RIGS[rig][2], "--opt_cam_time_offset",
            "--output", str(output)]
    code = RUNNER.format(module=str(BUILD / "wrappers" / "oak" / "python"), argv=argv)
    started = time.perf_counter()
    with open(log, "w", encoding="utf-8") as stream:
        result = subprocess.run([sys.executable, "-c", code], stdout=stream, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError(f"the calibration run failed; see {log}")
    return time.perf_counter() - started


def replay(walk, calibration, scratch):
    """ATE (m) of a replay of the walk driven by the calibration document, the distance it covers,
    its wall time and the time of its last output (a replay that loses tracking stops giving
    outputs). The
    replay reads the calibration.json beside data.jsonl: the walk's files are linked into a folder
    of its own with this calibration."""
    folder = scratch / "replay"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for item in walk.iterdir():
        if item.name not in ("calibration.json", "complete"):
            (folder / item.name).symlink_to(item.resolve())
    write_json(folder / "calibration.json", calibration)
    outputs = scratch / "outputs.jsonl"
    program = BUILD / "src" / "replay" / "orvanta-replay"
    started = time.perf_counter()
    result = subprocess.run([str(program), str(folder), "--output", str(outputs)], capture_output=True, text=True)
    seconds = time.perf_counter() - started
    if result.returncode != 0:
        raise RuntimeError(f"the replay of {walk.name} failed: {result.stderr.strip()[-600:]}")
    estimate = evaluate.read_estimate(str(outputs))
    metrics = acceptance.score(estimate, evaluate.read_ground_truth(str(walk)))
    return {"ate": metrics["ateRmse"], "distance": metrics["distance"], "seconds": seconds,
            "end": float(estimate.time[-1])}


def swapped(estimate, truth, keys):
    """The estimate with `keys` of every camera taken from the truth."""
    result = copy.deepcopy(estimate)
    for camera, true_camera in zip(result["cameras"], truth["cameras"]):
        for key in keys:
            if key in true_camera:
                camera[key] = true_camera[key]
            else:
                camera.pop(key, None)
    return result


def nudged(truth, factor=1.0 + 1e-5):
    """The true calibration with every focal length scaled by `factor`."""
    result = copy.deepcopy(truth)
    for camera in result["cameras"]:
        camera["focalLengthX"] *= factor
        camera["focalLengthY"] *= factor
    return result


def estimate_errors(estimate, truth):
    lines = []
    for i, (camera, expected) in enumerate(zip(estimate["cameras"], truth["cameras"])):
        metres, degrees = rigid_difference(camera["imuToCamera"], expected["imuToCamera"])
        lines.append(f"camera {i}: focal {100 * (camera['focalLengthX'] / expected['focalLengthX'] - 1):+.3f} % / "
                     f"{100 * (camera['focalLengthY'] / expected['focalLengthY'] - 1):+.3f} %, principal point "
                     f"{camera['principalPointX'] - expected['principalPointX']:+.3f} / "
                     f"{camera['principalPointY'] - expected['principalPointY']:+.3f} px, IMU to camera "
                     f"{1000 * metres:.3f} mm, {degrees:.4f} degrees, time shift "
                     f"{1000 * (camera.get('imuToCameraShiftSeconds', 0.0) - expected.get('imuToCameraShiftSeconds', 0.0)):+.3f} ms")
    return lines


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(value, stream, indent=4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rig", choices=sorted(RIGS), default="radtan8-stereo")
    parser.add_argument("--target", choices=sorted(TARGET_ARGUMENTS), default="aprilgrid")
    parser.add_argument("--calibration-seconds", type=float, default=20.0, help="calibration recording length")
    parser.add_argument("--walk-seconds", type=float, default=20.0)
    parser.add_argument("--walks", type=int, default=3, help="walks with different seeds (textures, IMU noise)")
    parser.add_argument("--long", action="store_true", help="60 s calibration recording, three 60 s walks")
    parser.add_argument("--swap", action="store_true", help="always replay with one true quantity at a time")
    options = parser.parse_args()
    if options.long:
        options.calibration_seconds, options.walk_seconds, options.walks = 60.0, 60.0, 3
    CACHE.mkdir(parents=True, exist_ok=True)

    folder, seconds = calibration_recording(options.rig, options.target, options.calibration_seconds)
    print(f"calibration recording: {options.rig}, {options.target}, {options.calibration_seconds:g} s "
          f"({'cached' if seconds == 0.0 else f'generated in {seconds:.1f} s'})", flush=True)
    run = CACHE / f"run-{folder.name}"
    run.mkdir(exist_ok=True)
    estimated_file = run / "estimated_calibration.json"
    seconds = calibrate(folder, options.rig, options.target, estimated_file, run / "calibration.log")
    print(f"calibration run: {seconds:.1f} s", flush=True)
    with open(estimated_file, encoding="utf-8") as stream:
        estimate = json.load(stream)

    totals = {"true": [], "estimated": [], "nudged": []}
    swap_totals = {name: [] for name in SWAPS}
    for seed in range(1, options.walks + 1):
        walk, seconds = walk_recording(folder / "calibration.json", options.walk_seconds, seed)
        print(f"walk {seed}: {options.walk_seconds:g} s ({'cached' if seconds == 0.0 else f'rendered in {seconds:.1f} s'})",
              flush=True)
        with open(walk / "calibration.json", encoding="utf-8") as stream:
            truth = json.load(stream)  # the rig, with the model names sessions read
        if seed == 1:
            for line in estimate_errors(estimate, truth):
                print("  " + line)
        true, estimated = replay(walk, truth, run), replay(walk, estimate, run)
        for name, result in (("true", true), ("estimated", estimated)):
            if result["end"] < options.walk_seconds - 1.0:
                print(f"  the replay with the {name} calibration stops giving outputs at {result['end']:.2f} s: "
                      f"its ATE covers that much of the walk", flush=True)
        true_ate, estimated_ate, nudged_ate = true["ate"], estimated["ate"], replay(walk, nudged(truth), run)["ate"]
        totals["true"].append(true_ate)
        totals["estimated"].append(estimated_ate)
        totals["nudged"].append(nudged_ate)
        ratio = estimated_ate / true_ate
        print(f"  ATE over {true['distance']:.1f} m with the true calibration {true_ate:.4f} m (replay "
              f"{true['seconds']:.1f} s), with the estimated {estimated_ate:.4f} m (replay {estimated['seconds']:.1f} s): "
              f"ratio {ratio:.3f} (goal <= {GOAL}); true focal lengths x (1 + 1e-5): ATE {nudged_ate:.4f} m, "
              f"ratio {nudged_ate / true_ate:.3f}", flush=True)
        if options.swap or ratio > GOAL:
            for name, keys in SWAPS.items():
                ate = replay(walk, swapped(estimate, truth, keys), run)["ate"]
                swap_totals[name].append(ate)
                print(f"    estimate with the true {name}: ATE {ate:.4f} m, ratio {ate / true_ate:.3f}", flush=True)

    if options.walks > 1:
        # The ratio of the root-mean-square ATEs over the walks.
        def rms(values):
            return float(np.sqrt(np.mean(np.square(values))))
        print(f"all {options.walks} walks: ATE true {rms(totals['true']):.4f} m, estimated "
              f"{rms(totals['estimated']):.4f} m, ratio {rms(totals['estimated']) / rms(totals['true']):.3f}; "
              f"true focal lengths x (1 + 1e-5): ratio {rms(totals['nudged']) / rms(totals['true']):.3f}")
        for name, values in swap_totals.items():
            if len(values) == options.walks:
                print(f"  estimate with the true {name}: ratio {rms(values) / rms(totals['true']):.3f}")


if __name__ == "__main__":
    main()
