#!/usr/bin/python3
"""Where a VIO run's position error comes from, against the generator's truth.

    /usr/bin/python3 bench/python_vio_error_sources.py --build build --seeds 1,2,3 --cases walk-stereo \
        --configs consumer-imu-set

Reads the outputs that bench/python_vio_quality.py left in <build>/synthetic/vio-quality-outputs
(run it first with the same cases, seeds and configurations) and splits each run's error:

- ATE after an SE(3) fit and after a Sim(3) fit, and the scale error (a scale fault shows as the
  gap between the two);
- the yaw error at the end and the mean tilt of the estimated vertical (orientation faults);
- the velocity error (rms, in the fitted world) and the errors of the bias estimates against
  the true biases the generator wrote, over the run's second half (bias faults);
- the ATE of the run from 4 s on, fitted again (a standing-start fault leaves a large gap);
- the aligned error split into frequency bands (slower than 2 s, 0.25-2 s, faster), and the
  drift over 1, 5 and 10 s (rms of e(t + tau) - e(t)): an error that accumulates grows with
  tau, one that stays bounded does not;
- the drift over 1 s where the device turns most and least, and moves fastest and slowest (the
  quarter of the 1 s windows at each end);
- the drift over 4 s split along and across the true horizontal travel, each as a share of that
  travel, and its spread over the run: the spread along is the scale wandering (a mono camera's
  scale that the IMU holds only loosely), the spread across the heading wandering; a constant
  scale or heading error leaves no spread.

Per configuration the medians and ranges over the seeds follow.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_vio_quality as quality  # noqa: E402
from python_vio_quality import evaluate  # noqa: E402
from synthetic.rotation import quaternion_to_matrix, rotation_angle  # noqa: E402

DRIFT_SECONDS = (1.0, 5.0, 10.0)
START_SECONDS = 4.0
SLOW_BAND_SECONDS = 2.0
FAST_BAND_SECONDS = 0.25
TRAVEL_SECONDS = 4.0
# Spans that move less than this (m) horizontally give no direction to split the drift along.
MIN_TRAVEL_METRES = 0.5


def _vector(value):
    return [float(value["x"]), float(value["y"]), float(value["z"])]


def _states(path, tracked_only):
    """Times, velocities and bias estimates (gyroscope, accelerometer) of the state lines."""
    times, velocity, gyroscope, accelerometer = [], [], [], []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if not line:
                continue
            value = json.loads(line)
            if "velocity" not in value or (tracked_only and value.get("status") != evaluate.TRACKING):
                continue
            bias = value.get("biasMean") or {}
            times.append(float(value["time"]))
            velocity.append(_vector(value["velocity"]))
            # The generator writes the true biases; an estimate writes its own under biasMean.
            gyro = value.get("gyroscopeBias") or bias.get("gyroscopeAdditive")
            accel = value.get("accelerometerBias") or bias.get("accelerometerAdditive")
            gyroscope.append(_vector(gyro) if gyro else [np.nan] * 3)
            accelerometer.append(_vector(accel) if accel else [np.nan] * 3)
    return np.array(times), np.array(velocity), np.array(gyroscope), np.array(accelerometer)


def _at(times, source_times, values):
    return np.stack([np.interp(times, source_times, values[:, i]) for i in range(3)], axis=1)


def _rms(vectors):
    return float(np.sqrt(np.mean(np.sum(vectors ** 2, axis=1)))) if len(vectors) else float("nan")


def _smooth(values, width):
    """Centred moving average; the ends repeat the first and last value, since zeros there would
    read as an error that changes fast."""
    kernel = np.ones(width) / width
    padded = np.pad(values, ((width // 2, width // 2), (0, 0)), mode="edge")
    return np.stack([np.convolve(padded[:, i], kernel, mode="valid") for i in range(values.shape[1])], axis=1)


def _frames(seconds, interval):
    return max(1, int(round(seconds / interval)))


def decompose(folder, output):
    """The error sources of one run (see the module text); lengths in metres, angles in degrees."""
    truth = evaluate.read_ground_truth(folder)
    estimate = evaluate.read_estimate(output)
    estimate = estimate.select(np.array([s in (None, evaluate.TRACKING) for s in estimate.status]))
    matched, reference = evaluate.associate(estimate, truth)
    if len(matched.time) < 3:
        raise evaluate.EvaluationError(f"{output}: fewer than three poses overlap the ground truth")
    transform = evaluate.align(matched.position, reference.position, "se3")
    error = transform.apply(matched.position) - reference.position
    similar = evaluate.align(matched.position, reference.position, "sim3")
    rotation_e = transform.rotation @ quaternion_to_matrix(matched.orientation)
    rotation_t = quaternion_to_matrix(reference.orientation)
    difference = np.einsum("nij,nkj->nik", rotation_e, rotation_t)
    yaw = np.degrees(np.arctan2(difference[:, 1, 0] - difference[:, 0, 1], difference[:, 0, 0] + difference[:, 1, 1]))
    tilt = quality.tilt_degrees(rotation_e, rotation_t)

    result = {
        "ate": _rms(error),
        "ateSim3": _rms(similar.apply(matched.position) - reference.position),
        "scale": 1.0 / similar.scale - 1.0,
        "yawEnd": float(yaw[-1]),
        "tiltMean": float(np.mean(tilt)),
    }
    moving = matched.time >= matched.time[0] + START_SECONDS
    if np.count_nonzero(moving) >= 3:
        late = evaluate.align(matched.position[moving], reference.position[moving], "se3")
        result["ateAfterStart"] = _rms(late.apply(matched.position[moving]) - reference.position[moving])

    interval = float(np.median(np.diff(matched.time)))
    slow = _smooth(error, _frames(SLOW_BAND_SECONDS, interval) | 1)
    middle = _smooth(error, _frames(FAST_BAND_SECONDS, interval) | 1)
    result.update(bandSlow=_rms(slow), bandMiddle=_rms(middle - slow), bandFast=_rms(error - middle))
    for seconds in DRIFT_SECONDS:
        k = _frames(seconds, interval)
        result[f"drift{seconds:g}s"] = _rms(error[k:] - error[:-k]) if k < len(error) else float("nan")

    k = _frames(1.0, interval)
    if k < len(error):
        steps = np.linalg.norm((error[k:] - error[:-k]), axis=1)
        turn = np.array([rotation_angle(a.T @ b) for a, b in zip(rotation_t[:-k], rotation_t[k:])])
        travel = np.linalg.norm(reference.position[k:] - reference.position[:-k], axis=1)
        for name, values in (("Turning", turn), ("Travel", travel)):
            low, high = np.percentile(values, [25.0, 75.0])
            result[f"drift1sMost{name}"] = _rms(steps[values >= high][:, None])
            result[f"drift1sLeast{name}"] = _rms(steps[values <= low][:, None])

    result.update(_travel_spread(matched.time, error, reference.position))

    times, velocity, gyroscope, accelerometer = _states(output, tracked_only=True)
    true_times, true_velocity, true_gyroscope, true_accelerometer = _states(evaluate.ground_truth_path(folder), False)
    keep = np.isin(times, matched.time)
    times, velocity, gyroscope, accelerometer = times[keep], velocity[keep], gyroscope[keep], accelerometer[keep]
    if len(times):
        result["velocity"] = _rms(velocity @ transform.rotation.T - _at(times, true_times, true_velocity))
        half = times >= 0.5 * (times[0] + times[-1])
        result["gyroscopeBias"] = _rms((gyroscope - _at(times, true_times, true_gyroscope))[half])
        result["accelerometerBias"] = _rms((accelerometer - _at(times, true_times, true_accelerometer))[half])
    return result


def _travel_spread(times, error, truth):
    """Spread (standard deviation over the run) of the 4 s drift along and across the true horizontal
    travel, each divided by that travel; spans start every half second."""
    along, across = [], []
    for start in np.arange(times[0], times[-1] - TRAVEL_SECONDS, 0.5):
        i, j = np.searchsorted(times, [start, start + TRAVEL_SECONDS])
        travel = truth[j] - truth[i]
        travel[2] = 0.0
        length = np.linalg.norm(travel)
        if length < MIN_TRAVEL_METRES:
            continue
        forward = travel / length
        side = np.array([-forward[1], forward[0], 0.0])
        drift = error[j] - error[i]
        along.append(drift @ forward / length)
        across.append(drift @ side / length)
    if len(along) < 2:
        return {}
    return {"travelAlongSpread": float(np.std(along)), "travelAcrossSpread": float(np.std(across))}


COLUMNS = [
    ("ate", "ATE mm", 1000.0), ("ateSim3", "sim3 mm", 1000.0), ("scale", "scale %", 100.0),
    ("ateAfterStart", "ATE>4s mm", 1000.0), ("yawEnd", "yaw°", 1.0), ("tiltMean", "tilt°", 1.0),
    ("velocity", "vel mm/s", 1000.0), ("gyroscopeBias", "bg mrad/s", 1000.0),
    ("accelerometerBias", "ba mm/s2", 1000.0), ("bandSlow", ">2s mm", 1000.0),
    ("bandMiddle", "mid mm", 1000.0), ("bandFast", "<.25s mm", 1000.0),
    ("drift1s", "d1s mm", 1000.0), ("drift5s", "d5s mm", 1000.0), ("drift10s", "d10s mm", 1000.0),
    ("drift1sMostTurning", "d1s turn", 1000.0), ("drift1sLeastTurning", "d1s straight", 1000.0),
    ("drift1sMostTravel", "d1s fast", 1000.0), ("drift1sLeastTravel", "d1s slow", 1000.0),
    ("travelAlongSpread", "4s along %", 100.0), ("travelAcrossSpread", "4s across %", 100.0),
]


def _row(label, values):
    return f"{label:42}" + "".join(f" {v:>12}" for v in values)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(quality.ROOT, "build"))
    p.add_argument("--cases", default="walk-stereo")
    p.add_argument("--configs", default="consumer-imu-set")
    p.add_argument("--seeds", default="", help="comma-separated seeds, as given to the quality bench")
    p.add_argument("--seconds", type=float, default=None, help="length of every case, as given to the quality bench")
    args = p.parse_args(argv)
    outputs = os.path.join(args.build, "synthetic", "vio-quality-outputs")
    seeds = [int(s) for s in args.seeds.split(",") if s] or [None]
    print(_row("run", [name for _, name, _ in COLUMNS]))
    summary = {}
    for case in (c for c in args.cases.split(",") if c):
        if case not in quality.CASES:
            print(f"Orvanta error: unknown case {case} (known: {', '.join(quality.CASES)})", file=sys.stderr)
            return 2
        for seed in seeds:
            label = case if seed is None else f"{case}@{seed}"
            arguments = quality.COMMON + quality.case_arguments(case, seed, args.seconds)
            folder = quality.cached_folder(arguments, label, args.build)
            for config in (c for c in args.configs.split(",") if c):
                output = os.path.join(outputs, f"{label}.{config}.jsonl")
                if not os.path.isfile(output) or not os.path.isdir(folder):
                    print(f"Orvanta error: {label} with {config} has no output or recording; run "
                          f"bench/python_vio_quality.py with the same cases, seeds and configurations first",
                          file=sys.stderr)
                    return 2
                try:
                    result = decompose(folder, output)
                except (evaluate.EvaluationError, ValueError, KeyError) as error:
                    print(f"Orvanta error: {label} with {config}: {error}", file=sys.stderr)
                    return 2
                summary.setdefault((case, config), []).append(result)
                cells = [f"{result.get(key, np.nan) * scale:.2f}" for key, _, scale in COLUMNS]
                print(_row(f"{label}/{config}", cells))
    if seeds != [None]:
        print("\nmedian [min-max] over the seeds")
        for (case, config), results in summary.items():
            cells = []
            for key, _, scale in COLUMNS:
                values = np.array([r.get(key, np.nan) for r in results]) * scale
                cells.append(f"{np.median(values):.1f} [{values.min():.1f}-{values.max():.1f}]")
            print(f"{case}/{config}")
            for (_, name, _), cell in zip(COLUMNS, cells):
                print(f"    {name:14} {cell}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
