#!/usr/bin/python3
"""Runs the engine on synthetic recordings and scores it against their ground truth.

    /usr/bin/python3 tools/synthetic/acceptance.py --build build --cases stereo-pinhole,mono-pinhole

For every case it generates a recording once (cached under <build>/synthetic/recordings, keyed by
its generator arguments), replays it through `orvanta-replay` as fast as possible, and reports
ATE (SE(3)-aligned, all outputs) in metres and as a share of the distance travelled, RPE over 1 m,
the final drift, and how long after the first motion the output first says TRACKING. With
--check it exits 1 when a case misses its limits.
"""
import argparse
import dataclasses
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from synthetic import evaluate, recording_cache  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STILL_SECONDS = 2.0
# Speed above which the ground truth counts as moving (m/s).
MOTION_SPEED = 0.02


@dataclass
class Case:
    name: str
    stereo: bool
    camera_model: str
    ate_percent_limit: float
    seconds: float = 10.0
    size: tuple = (320, 240)
    seed: int = 1
    tracking_delay_limit: float = 2.0
    extra: list = field(default_factory=list)
    scenario: str = "walk"
    still_seconds: float = STILL_SECONDS
    ramp_seconds: float = 1.5
    # Recorded frame time minus capture time on the IMU clock: the outputs carry
    # frame times, the ground truth IMU times.
    frame_time_shift: float = 0.0
    # Engine settings (YAML text) the replay applies over the defaults.
    config: str = ""
    # The focal lengths (pixels) of a stereo rig of two undistorted cameras that
    # replaces the camera options.
    rig_focal_lengths: tuple = ()
    # Rays per pixel along each axis; the generator's default (2) is left out of the arguments,
    # so recordings rendered with it keep their cache keys.
    supersample: int = 2

    def _rendering_arguments(self):
        return [] if self.supersample == 2 else ["--supersample", str(self.supersample)]

    def generator_arguments(self):
        if self.rig_focal_lengths:
            # The rig file's name carries its content, so the key below does too.
            return ["--scenario", self.scenario, "--seconds", f"{self.seconds:g}", "--seed", str(self.seed),
                    "--still-seconds", f"{self.still_seconds:g}", "--ramp-seconds", f"{self.ramp_seconds:g}",
                    "--rig", rig_file_name(self)] + self._rendering_arguments() + self.extra
        arguments = ["--scenario", self.scenario, "--seconds", f"{self.seconds:g}", "--seed", str(self.seed),
                     "--still-seconds", f"{self.still_seconds:g}", "--ramp-seconds", f"{self.ramp_seconds:g}",
                     "--camera-model", self.camera_model, "--width", str(self.size[0]), "--height",
                     str(self.size[1])]
        if self.frame_time_shift:
            arguments += ["--time-shift", f"{self.frame_time_shift:g}"]
        if self.stereo:
            arguments.append("--stereo")
        return arguments + self._rendering_arguments() + self.extra


# The plain walks that also run with the sliding-window back end.
SLIDING_WINDOW_BASES = ("stereo-pinhole", "mono-pinhole", "stereo-kb4", "mono-kb4")
SLIDING_WINDOW_SUFFIX = "-sliding-window"
# The same with the simple marginaliser's prior conditioned on the window's position and heading.
GAUGE_FREE_SUFFIX = "-sliding-window-gauge-free"


def short_cases():
    cases = filter_back_end_cases()
    for base in SLIDING_WINDOW_BASES:
        case = cases[base]
        # Same recording (every generator option carried over, the rendering's too), same limits.
        cases[base + SLIDING_WINDOW_SUFFIX] = with_settings(case, ["useAft: true"], base + SLIDING_WINDOW_SUFFIX)
        cases[base + GAUGE_FREE_SUFFIX] = with_settings(case, ["useAft: true", "gaugeFreeMarginalPrior: true"],
                                                        base + GAUGE_FREE_SUFFIX)
    return cases


def filter_back_end_cases():
    cases = {
        "stereo-pinhole": Case("stereo-pinhole", True, "pinhole", 0.3),
        "mono-pinhole": Case("mono-pinhole", False, "pinhole", 1.5),
        "stereo-kb4": Case("stereo-kb4", True, "kannala-brandt4", 0.3),
        "mono-kb4": Case("mono-kb4", False, "kannala-brandt4", 1.5),
        # Moving from the first sample: no standing start hides a slow TRACKING.
        "stereo-moving-start": Case("stereo-moving-start", True, "pinhole", 0.4, still_seconds=0.0,
                                    ramp_seconds=0.0, tracking_delay_limit=1.0),
        # The cameras go dark for 2 s in the middle of the walk. With the default data-gap rule
        # the gap costs the tracking status and the back end restarts from the last good pose
        # at rest (12 % ATE); a longer data-gap scale carries the IMU-propagated state across.
        "stereo-blackout": Case("stereo-blackout", True, "pinhole", 0.6, seconds=12.0,
                                extra=["--frame-gap", "5", "2"], config="trackingQualityDataGapScale: 10\n"),
        "stereo-blackout-default": Case("stereo-blackout-default", True, "pinhole", 100.0, seconds=12.0,
                                        extra=["--frame-gap", "5", "2"]),
        # The first ten frames skipped: the caller's frame numbers run ahead of the engine's count.
        "stereo-skipped-first-frames": Case("stereo-skipped-first-frames", True, "pinhole", 0.3,
                                            config="skipFirstFrames: 10\n"),
        # Lenses of very different focal lengths: the stereo pairs never match.
        "stereo-unequal-focals": Case("stereo-unequal-focals", True, "pinhole", 1.0, rig_focal_lengths=(455.0, 300.0)),
        # Frame times 20 ms late, the calibration saying so.
        "stereo-late-frames": Case("stereo-late-frames", True, "pinhole", 0.3, frame_time_shift=0.02),
        # The same recording with the time offset left out of its calibration.
        "stereo-late-frames-unknown": Case("stereo-late-frames-unknown", True, "pinhole", 100.0,
                                           frame_time_shift=0.02, extra=["--omit-time-shift"]),
    }
    # One ray per pixel: the limits hold with or without anti-aliasing, at under half the
    # rendering (the 30 s cases keep the generator's default).
    for case in cases.values():
        case.supersample = 1
    return cases


def rig_file_name(case):
    focals = "-".join(f"{f:g}" for f in case.rig_focal_lengths)
    return f"rig-{case.size[0]}x{case.size[1]}-f{focals}.json"


def rig_calibration(case):
    """Two undistorted radial-tangential cameras side by side (8 cm apart), looking where the
    generator's own cameras look."""
    width, height = case.size
    cameras = []
    for index, focal in enumerate(case.rig_focal_lengths):
        x = 0.03 - 0.08 * index
        cameras.append({
            "model": "brown-conrady", "focalLengthX": focal, "focalLengthY": focal,
            "principalPointX": width / 2, "principalPointY": height / 2, "imageWidth": width, "imageHeight": height,
            "imuToCamera": [[0.0, -1.0, 0.0, x], [0.0, 0.0, -1.0, 0.01], [1.0, 0.0, 0.0, -0.05], [0, 0, 0, 1.0]],
            "distortionCoefficients": [0.0] * 8})
    return {"cameras": cameras}


def long_cases():
    cases = {}
    for name, case in short_cases().items():
        case.seconds = 30.0
        case.size = (640, 400)
        case.supersample = 2
        cases[name + "-30s"] = case
    return cases


def recording_for(case, cache):
    """The case's recording, generated unless the cache already holds it. Cases that differ
    only in engine settings or limits share one."""
    files = {}
    if case.rig_focal_lengths:
        files[rig_file_name(case)] = json.dumps(rig_calibration(case), indent=2)
    return recording_cache.generated_recording(cache, case.generator_arguments(), files)


def first_motion_time(truth):
    dt = np.diff(truth.time)
    speed = np.linalg.norm(np.diff(truth.position, axis=0), axis=1) / dt
    moving = np.nonzero(speed > MOTION_SPEED)[0]
    return float(truth.time[moving[0]]) if len(moving) else float(truth.time[0])


def path_length(positions):
    return float(np.sum(np.linalg.norm(np.diff(positions, axis=0), axis=1)))


def score(estimate, truth, frame_time_shift=0.0):
    metrics = evaluate.evaluate(estimate, truth, alignment="se3", tracking_only=False, rpe_distances=(1.0,),
                                time_offset=-frame_time_shift)
    truth_in_range = truth.select((truth.time >= estimate.time[0]) & (truth.time <= estimate.time[-1]))
    distance = path_length(truth_in_range.position)
    tracking_times = [t - frame_time_shift for t, s in zip(estimate.time, estimate.status) if s == evaluate.TRACKING]
    motion = first_motion_time(truth)
    final_error = float(np.linalg.norm(metrics["_aligned"][-1] - metrics["_truth"][-1]))
    rpe = metrics["rpe"]["1m"]
    return {
        "distance": distance,
        "ateRmse": metrics["ateRmse"],
        "ateMax": metrics["ateMax"],
        "atePercent": 100.0 * metrics["ateRmse"] / distance if distance > 0 else None,
        "rpe1mPercent": rpe["translationPercent"],
        "rpe1mRotationDegrees": rpe["rotationRmseDegrees"],
        "finalDriftPercent": 100.0 * final_error / distance if distance > 0 else None,
        "firstMotion": motion,
        "trackingDelay": (tracking_times[0] - motion) if tracking_times else None,
        "trackingFraction": metrics["trackingFraction"],
        "outputs": len(estimate.time),
    }


def run_case(case, build, cache, output_folder):
    folder = recording_for(case, cache)
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    outputs = os.path.join(output_folder, case.name + ".jsonl")
    command = [program, folder, "--output", outputs]
    if case.config:
        config = os.path.join(output_folder, case.name + ".yaml")
        with open(config, "w", encoding="utf-8") as stream:
            stream.write(case.config)
        command += ["--config", config]
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise evaluate.EvaluationError(f"{case.name}: the replay failed: {result.stderr.strip()[-600:]}")
    truth = evaluate.read_ground_truth(folder)
    estimate = evaluate.read_estimate(outputs)
    metrics = score(estimate, truth, case.frame_time_shift)
    metrics["replaySeconds"] = seconds
    metrics["recording"] = folder
    metrics["outputFile"] = outputs
    # The replay's closing summary line (with SLAM, its loop and relocalisation counts).
    metrics["replaySummary"] = next((line for line in reversed(result.stderr.splitlines()) if " fed, " in line), "")
    failures = []
    if metrics["atePercent"] is None or metrics["atePercent"] > case.ate_percent_limit:
        failures.append(f"ATE {metrics['atePercent']} % of distance is above {case.ate_percent_limit} %")
    delay = metrics["trackingDelay"]
    if delay is None or delay > case.tracking_delay_limit:
        failures.append(f"TRACKING {delay} s after the first motion, limit {case.tracking_delay_limit} s")
    metrics["failures"] = failures
    return metrics


def with_settings(case, settings, name=None):
    """The case with engine settings added after its own (later keys win), under `name` when
    given; the recording stays the same."""
    if not settings and name is None:
        return case
    return dataclasses.replace(case, name=case.name if name is None else name,
                               config=case.config + "".join(line + "\n" for line in settings))


def format_line(name, m):
    def number(value, form):
        return "n/a" if value is None else format(value, form)
    return (f"{name}: ATE {m['ateRmse']:.4f} m = {number(m['atePercent'], '.3f')} % of {m['distance']:.2f} m, "
            f"RPE 1 m {number(m['rpe1mPercent'], '.2f')} %, final drift {number(m['finalDriftPercent'], '.3f')} %, "
            f"TRACKING {number(m['trackingDelay'], '.2f')} s after motion, replay {m['replaySeconds']:.1f} s")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder holding orvanta-replay")
    p.add_argument("--cases", default="stereo-pinhole,mono-pinhole",
                   help="comma-separated case names; 'long' for every 30 s case")
    p.add_argument("--check", action="store_true", help="exit 1 when a case misses its limits")
    p.add_argument("--json", default="", help="also write the metrics to this file")
    p.add_argument("--settings", action="append", default=[],
                   help="an engine setting (YAML 'key: value') applied to every case over its own; repeatable")
    args = p.parse_args(argv)

    known = {**short_cases(), **long_cases()}
    names = list(long_cases()) if args.cases == "long" else [n for n in args.cases.split(",") if n]
    unknown = [n for n in names if n not in known]
    if unknown:
        p.error(f"unknown case {', '.join(unknown)}; known: {', '.join(known)}")
    cache = os.path.join(args.build, "synthetic", "recordings")
    output_folder = os.path.join(args.build, "synthetic", "acceptance", "outputs")
    os.makedirs(output_folder, exist_ok=True)

    results, failed = {}, False
    for name in names:
        case = with_settings(known[name], args.settings)
        try:
            metrics = run_case(case, args.build, cache, output_folder)
        except (evaluate.EvaluationError, subprocess.CalledProcessError, OSError) as error:
            print(f"{name}: {error}", file=sys.stderr)
            failed = True
            continue
        results[name] = metrics
        print(format_line(name, metrics), flush=True)
        for failure in metrics["failures"]:
            print(f"  {name}: {failure}", flush=True)
            failed = True
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)
    return 1 if failed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
