#!/usr/bin/python3
"""Compares an estimated trajectory with the ground truth of a synthetic recording.

    /usr/bin/python3 tools/synthetic/evaluate.py --groundtruth DIR --estimate OUTPUT.jsonl

The estimate is either JSON lines of the engine's VioOutput::asJson text (any other lines, such
as those of a whole data.jsonl, are skipped) or CSV rows of time, x, y, z, qx, qy, qz, qw with an
optional status column. Estimated poses are matched to the ground truth by time (interpolated),
aligned (yaw and translation by default, as VIO leaves those unobservable), and reported as
ATE RMSE, RPE over 1 m and 10 m of travel, scale error and the fraction of tracked frames.
"""
import argparse
import csv
import json
import os
import sys
from dataclasses import dataclass

import numpy as np

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from synthetic.rotation import quaternion_to_matrix, rotation_angle, slerp  # noqa: E402

ALIGNMENTS = ("4dof", "se3", "sim3", "none")
# How each alignment is named on a plot.
ALIGNMENT_WORDS = {
    "4dof": "aligned by yaw and translation (4-DoF)",
    "se3": "aligned by rotation and translation (SE(3))",
    "sim3": "aligned by rotation, translation and scale (Sim(3))",
    "none": "not aligned",
}
TRACKING = "TRACKING"


class EvaluationError(Exception):
    pass


@dataclass
class Poses:
    time: np.ndarray  # (n,)
    position: np.ndarray  # (n, 3)
    orientation: np.ndarray  # (n, 4) quaternions x, y, z, w rotating the body frame into world
    status: list = None  # per pose: status word, or None when the source has none

    def __post_init__(self):
        self.time = np.asarray(self.time, dtype=float).reshape(-1)
        self.position = np.asarray(self.position, dtype=float).reshape(-1, 3)
        self.orientation = np.asarray(self.orientation, dtype=float).reshape(-1, 4)
        if self.status is None:
            self.status = [None] * len(self.time)
        if not (len(self.time) == len(self.position) == len(self.orientation) == len(self.status)):
            raise EvaluationError("pose arrays differ in length")

    def select(self, mask):
        mask = np.asarray(mask, dtype=bool)
        return Poses(self.time[mask], self.position[mask], self.orientation[mask],
                     [s for s, keep in zip(self.status, mask) if keep])


def _pose_from_object(value, source):
    try:
        p, q = value["position"], value["orientation"]
        return (float(value["time"]), [float(p["x"]), float(p["y"]), float(p["z"])],
                [float(q["x"]), float(q["y"]), float(q["z"]), float(q["w"])])
    except (KeyError, TypeError, ValueError) as error:
        raise EvaluationError(f"{source}: malformed pose ({error})") from None


def _read_json_lines(path, keep):
    """Yields (line number, object) for JSON object lines that `keep` accepts."""
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, 1):
            line = line.strip()
            if not line:
                continue
            try:
                value = json.loads(line)
            except json.JSONDecodeError as error:
                raise EvaluationError(f"{path}:{number}: not JSON ({error.msg})") from None
            if isinstance(value, dict) and keep(value):
                yield number, value


def _is_pose_line(value):
    return "time" in value and "position" in value and "orientation" in value


def read_pose_lines(path):
    times, positions, orientations, statuses = [], [], [], []
    for number, value in _read_json_lines(path, _is_pose_line):
        t, p, q = _pose_from_object(value, f"{path}:{number}")
        times.append(t)
        positions.append(p)
        orientations.append(q)
        statuses.append(value.get("status"))
    return Poses(times, positions, orientations, statuses)


def read_pose_csv(path):
    times, positions, orientations, statuses = [], [], [], []
    with open(path, newline="", encoding="utf-8") as stream:
        for number, row in enumerate(csv.reader(stream), 1):
            cells = [c.strip() for c in row]
            if not cells or not cells[0] or cells[0].startswith("#"):
                continue
            try:
                values = [float(c) for c in cells[:8]]
            except ValueError:
                if number == 1:
                    continue  # header
                raise EvaluationError(f"{path}:{number}: not a number") from None
            if len(values) < 8:
                raise EvaluationError(f"{path}:{number}: expected time, x, y, z, qx, qy, qz, qw")
            times.append(values[0])
            positions.append(values[1:4])
            orientations.append(values[4:8])
            statuses.append(cells[8] if len(cells) > 8 else None)
    return Poses(times, positions, orientations, statuses)


def read_estimate(path, file_format="auto"):
    if file_format == "auto":
        file_format = "csv" if path.lower().endswith(".csv") else "jsonl"
    poses = read_pose_csv(path) if file_format == "csv" else read_pose_lines(path)
    if len(poses.time) == 0:
        raise EvaluationError(f"{path}: no poses found")
    return poses


def ground_truth_path(path):
    return os.path.join(path, "groundtruth.jsonl") if os.path.isdir(path) else path


def read_ground_truth(path):
    poses = read_pose_lines(ground_truth_path(path))
    if len(poses.time) < 2:
        raise EvaluationError(f"{path}: the ground truth needs at least two poses")
    if np.any(np.diff(poses.time) <= 0.0):
        raise EvaluationError(f"{path}: ground-truth times must increase")
    return poses


def count_frames(folder):
    """Frames lines of a recording folder's data.jsonl; None when there is no such file."""
    path = os.path.join(folder, "data.jsonl")
    if not os.path.isfile(path):
        return None
    return sum(1 for _ in _read_json_lines(path, lambda v: "frames" in v and "time" in v))


def associate(estimate, truth, max_gap=0.05):
    """Ground-truth poses interpolated at the estimate's times. Estimates outside the ground
    truth, or between samples further apart than `max_gap` seconds, are left out.
    Returns (estimate subset, matching truth)."""
    index = np.searchsorted(truth.time, estimate.time)
    inside = (index > 0) & (index < len(truth.time))
    exact = np.isin(estimate.time, truth.time)
    index = np.clip(index, 1, len(truth.time) - 1)
    gap = truth.time[index] - truth.time[index - 1]
    keep = exact | (inside & (gap <= max_gap))
    matched = estimate.select(keep)
    index = index[keep]
    t0, t1 = truth.time[index - 1], truth.time[index]
    fraction = np.clip((matched.time - t0) / (t1 - t0), 0.0, 1.0)
    position = truth.position[index - 1] + fraction[:, None] * (truth.position[index] - truth.position[index - 1])
    orientation = np.array([slerp(truth.orientation[i - 1], truth.orientation[i], f)
                            for i, f in zip(index, fraction)]).reshape(-1, 4)
    return matched, Poses(matched.time, position, orientation)


@dataclass
class Alignment:
    rotation: np.ndarray
    translation: np.ndarray
    scale: float = 1.0

    def apply(self, points):
        return self.scale * points @ self.rotation.T + self.translation


def _umeyama(source, target, with_scale):
    mean_s, mean_t = source.mean(axis=0), target.mean(axis=0)
    centred_s, centred_t = source - mean_s, target - mean_t
    covariance = centred_t.T @ centred_s / len(source)
    u, singular, vt = np.linalg.svd(covariance)
    sign = np.eye(3)
    if np.linalg.det(u) * np.linalg.det(vt) < 0.0:
        sign[2, 2] = -1.0
    rotation = u @ sign @ vt
    variance = np.mean(np.sum(centred_s ** 2, axis=1))
    scale = float(np.trace(np.diag(singular) @ sign) / variance) if with_scale else 1.0
    return Alignment(rotation, mean_t - scale * rotation @ mean_s, scale)


def _yaw_alignment(source, target):
    mean_s, mean_t = source.mean(axis=0), target.mean(axis=0)
    s, t = source - mean_s, target - mean_t
    angle = np.arctan2(np.sum(s[:, 0] * t[:, 1] - s[:, 1] * t[:, 0]),
                       np.sum(s[:, 0] * t[:, 0] + s[:, 1] * t[:, 1]))
    c, n = np.cos(angle), np.sin(angle)
    rotation = np.array([[c, -n, 0.0], [n, c, 0.0], [0.0, 0.0, 1.0]])
    return Alignment(rotation, mean_t - rotation @ mean_s)


def align(source, target, method):
    """The transform that best maps estimated positions onto true ones (least squares)."""
    if method == "none":
        return Alignment(np.eye(3), np.zeros(3))
    if method == "4dof":
        return _yaw_alignment(source, target)
    if len(source) < 3:
        raise EvaluationError(f"{method} alignment needs at least three poses")
    return _umeyama(source, target, with_scale=(method == "sim3"))


def scale_error(estimate_positions, truth_positions):
    """Estimated / true scale minus 1; None when the true motion is too small to tell."""
    centred = truth_positions - truth_positions.mean(axis=0)
    if len(truth_positions) < 3 or np.mean(np.sum(centred ** 2, axis=1)) < 1e-8:
        return None
    return 1.0 / _umeyama(estimate_positions, truth_positions, with_scale=True).scale - 1.0


def relative_pose_errors(estimate, truth, distance):
    """Translation (m) and rotation (degrees) errors of the relative motion over every segment
    that starts at a matched pose and ends at the first pose `distance` metres of true travel
    later."""
    travelled = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(truth.position, axis=0), axis=1))])
    ends = np.searchsorted(travelled, travelled + distance - 1e-9)
    rotation_e = quaternion_to_matrix(estimate.orientation)
    rotation_t = quaternion_to_matrix(truth.orientation)
    translation_errors, rotation_errors = [], []
    for i, j in enumerate(ends):
        if j >= len(travelled):
            break
        delta_e = rotation_e[i].T @ (estimate.position[j] - estimate.position[i])
        delta_t = rotation_t[i].T @ (truth.position[j] - truth.position[i])
        translation_errors.append(np.linalg.norm(delta_e - delta_t))
        relative_e = rotation_e[i].T @ rotation_e[j]
        relative_t = rotation_t[i].T @ rotation_t[j]
        rotation_errors.append(np.degrees(rotation_angle(relative_t.T @ relative_e)))
    return np.array(translation_errors), np.array(rotation_errors)


def _rmse(values):
    return float(np.sqrt(np.mean(np.square(values)))) if len(values) else None


def evaluate(estimate, truth, alignment="4dof", frame_count=None, tracking_only=True,
             time_offset=0.0, max_gap=0.05, rpe_distances=(1.0, 10.0)):
    """Metrics of `estimate` against `truth` (both Poses) as a dict."""
    if alignment not in ALIGNMENTS:
        raise EvaluationError(f"unknown alignment {alignment}")
    shifted = Poses(estimate.time + time_offset, estimate.position, estimate.orientation,
                    estimate.status)
    tracked = [s is None or s == TRACKING for s in shifted.status]
    tracked_count = len({t for t, keep in zip(shifted.time, tracked) if keep})
    used = shifted.select(tracked) if tracking_only else shifted
    matched, reference = associate(used, truth, max_gap)
    if len(matched.time) < 2:
        raise EvaluationError("fewer than two estimated poses overlap the ground truth in time")

    transform = align(matched.position, reference.position, alignment)
    aligned = transform.apply(matched.position)
    errors = np.linalg.norm(aligned - reference.position, axis=1)
    aligned_rotations = transform.rotation @ quaternion_to_matrix(matched.orientation)
    true_rotations = quaternion_to_matrix(reference.orientation)
    rotation_errors = [np.degrees(rotation_angle(t.T @ a)) for t, a in zip(true_rotations, aligned_rotations)]

    rpe = {}
    for distance in rpe_distances:
        translation, rotation = relative_pose_errors(matched, reference, distance)
        rpe[f"{distance:g}m"] = {
            "segments": len(translation),
            "translationRmse": _rmse(translation),
            "translationPercent": float(np.mean(translation) / distance * 100.0) if len(translation) else None,
            "rotationRmseDegrees": _rmse(rotation),
        }
    denominator = frame_count if frame_count else len(set(shifted.time.tolist()))
    return {
        "alignment": alignment,
        "estimatedPoses": len(estimate.time),
        "matchedPoses": len(matched.time),
        "ateRmse": _rmse(errors),
        "ateMax": float(np.max(errors)),
        "ateRotationRmseDegrees": _rmse(rotation_errors),
        "rpe": rpe,
        "scaleError": scale_error(matched.position, reference.position),
        "trackingFraction": min(1.0, tracked_count / denominator) if denominator else 0.0,
        "frames": frame_count,
        "_times": matched.time,
        "_truth": reference.position,
        "_aligned": aligned,
    }


def format_report(metrics):
    lines = [f"matched poses: {metrics['matchedPoses']} of {metrics['estimatedPoses']} estimated"
             + (f" ({metrics['frames']} frames)" if metrics["frames"] else ""),
             f"alignment: {metrics['alignment']}",
             f"ATE RMSE: {metrics['ateRmse']:.4f} m (max {metrics['ateMax']:.4f} m, "
             f"rotation {metrics['ateRotationRmseDegrees']:.3f} deg)"]
    for name, rpe in metrics["rpe"].items():
        if rpe["segments"]:
            lines.append(f"RPE {name}: {rpe['translationRmse']:.4f} m RMSE, "
                         f"{rpe['translationPercent']:.2f} % of distance, "
                         f"{rpe['rotationRmseDegrees']:.3f} deg ({rpe['segments']} segments)")
        else:
            lines.append(f"RPE {name}: n/a (trajectory too short)")
    scale = metrics["scaleError"]
    lines.append("scale error: n/a (too little motion)" if scale is None
                 else f"scale error: {scale * 100.0:+.2f} %")
    lines.append(f"tracking: {metrics['trackingFraction'] * 100.0:.1f} % of frames")
    return "\n".join(lines)


def public_metrics(metrics):
    return {k: v for k, v in metrics.items() if not k.startswith("_")}


def parse_arguments(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--groundtruth", required=True,
                   help="recording folder or its groundtruth.jsonl")
    p.add_argument("--estimate", required=True, help="VioOutput JSON lines or CSV")
    p.add_argument("--format", choices=("auto", "jsonl", "csv"), default="auto")
    p.add_argument("--align", choices=ALIGNMENTS, default="4dof")
    p.add_argument("--all-statuses", action="store_true",
                   help="use every estimated pose, not only those with status TRACKING")
    p.add_argument("--time-offset", type=float, default=0.0,
                   help="seconds added to the estimated times before matching")
    p.add_argument("--max-gap", type=float, default=0.05,
                   help="largest ground-truth sample spacing to interpolate over, seconds")
    p.add_argument("--frames", type=int, default=0,
                   help="frame count for the tracking fraction; default: counted in data.jsonl")
    p.add_argument("--plot", default="", help="PNG picture of both trajectories and the error")
    p.add_argument("--json", action="store_true", help="print the metrics as JSON")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    try:
        truth = read_ground_truth(args.groundtruth)
        estimate = read_estimate(args.estimate, args.format)
        frames = args.frames or (count_frames(args.groundtruth) if os.path.isdir(args.groundtruth) else None)
        metrics = evaluate(estimate, truth, args.align, frames, not args.all_statuses,
                           args.time_offset, args.max_gap)
    except (EvaluationError, OSError) as error:
        print(f"evaluate.py: {error}", file=sys.stderr)
        return 1
    if args.plot:
        from synthetic.plotting import plot_evaluation
        plot_evaluation(args.plot, metrics["_times"], metrics["_truth"], metrics["_aligned"],
                        f"{os.path.basename(args.estimate)}: ATE RMSE {metrics['ateRmse']:.4f} m\n"
                        f"{ALIGNMENT_WORDS[args.align]}")
    print(json.dumps(public_metrics(metrics), indent=2) if args.json else format_report(metrics))
    return 0


if __name__ == "__main__":
    sys.exit(main())
