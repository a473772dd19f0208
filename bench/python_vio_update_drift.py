#!/usr/bin/python3
"""What the filter's visual updates take from tracks whose pixels drifted: one replay per case and
seed with the tracker's track log and the visual update log (visualUpdateLogPath), each sample the
updates used scored against the truth.

    /usr/bin/python3 bench/python_vio_update_drift.py --build build --cases walk-stereo --seeds 1,2,3 \
        --config consumer-imu-set

A sample's drift is its logged pixel less the true one (the track's point is its first camera-0
pixel ray-cast into the scene with the true pose, as python_vio_track_truth.py scores the engine's
tracks); its residual is the measured pixel (moved to the mid-readout time) less the update's
prediction after the track's triangulation. Printed per run and pooled: the age of the tracks at use and their samples per
update; the median |residual| by |drift| bin and the least-squares gain of the residual on the
drift (1: the residual sees all of it, 0: none); the median |residual| of each track's oldest
and newest samples; the residual's trend span
(visualUpdateDriftTrendPixels' statistic) of passed tracks with and without a sample over 1 px of
drift, and the share of each above a few limits.
"""
import argparse
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_vio_quality as quality  # noqa: E402
import python_vio_track_truth as track_truth  # noqa: E402

LIMITS = (0.3, 0.5, 0.8, 1.2)
DRIFT_BINS = (0.0, 0.5, 1.0, 2.0, np.inf)


def trend_span(times, residuals):
    """The span of the least-squares line through 2D residuals over the sample times (the engine's
    residualTrendSpan)."""
    t = np.asarray(times, dtype=float)
    r = np.asarray(residuals, dtype=float)
    if len(t) < 2:
        return 0.0
    d = t - t.mean()
    spread = np.sum(d * d)
    if spread <= 1e-18 * len(t) * (1.0 + t.mean() ** 2):
        return 0.0
    return float(np.linalg.norm(d @ r / spread) * (t.max() - t.min()))


def logged_runs(case, seed, build, config):
    """(track log lines, visual update log lines, recording folder) of one replay with both logs."""
    folder = os.path.abspath(quality.recording(case, build, 1, seed))
    outputs = os.path.join(build, "synthetic", "update-drift", "outputs")
    os.makedirs(outputs, exist_ok=True)
    output = os.path.join(outputs, f"{case}@{seed}.{config}.jsonl")
    tracks, updates = os.path.abspath(output + ".tracks.jsonl"), os.path.abspath(output + ".updates.jsonl")
    quality.replay(folder, config, build, output, f"trackLogPath: {tracks}\nvisualUpdateLogPath: {updates}\n")
    lines = track_truth.read_track_log(tracks)
    with open(updates, encoding="utf-8") as stream:
        update_lines = [json.loads(line) for line in stream]
    return lines, update_lines, folder


def truth_by_frame(case, seed, folder, lines):
    """{(frame number, id): (age, logged camera-0 pixel, true camera-0 pixel, logged camera-1 pixel,
    true camera-1 pixel)} of the logged tracks."""
    recorded = track_truth.recorded_frame_times(folder)
    rows, _ = track_truth.logged_track_errors(case, seed, recorded, lines)
    # logged_track_errors places each log line at its nearest recorded frame; the same placing
    # gives the frame numbers back.
    numbers = np.array([n for n, _, _ in lines])
    times = np.array([t for _, t, _ in lines])
    offset = np.median(times - recorded[np.clip(numbers, 0, len(recorded) - 1)])
    number_of = {}
    for n, t, _ in lines:
        number_of[int(np.argmin(np.abs(recorded + offset - t)))] = n
    truth = {}
    for row in rows:
        k, i, age = int(row[0]), int(row[1]), row[2]
        if k in number_of:
            truth[(number_of[k], i)] = (age, row[3:5], row[5:7], row[9:11], row[11:13])
    return truth


def frame_shift(updates, truth):
    """The offset between the update log's trail frame numbers and the track log's, found by where
    the measured pixels meet the logged ones best."""
    best = None
    for shift in (-1, 0, 1):
        errors = []
        for line in updates[: len(updates) // 3]:
            for track in line["tracks"]:
                for s in track["samples"]:
                    t = truth.get((s["frame"] + shift, track["id"]))
                    if t is not None and s["pixel"][0] is not None:
                        errors.append(np.linalg.norm(np.array(s["pixel"][0]) - t[1]))
        score = np.median(errors) if errors else np.inf
        if best is None or score < best[0]:
            best = (score, shift)
    return best[1], best[0]


def analyse(case, seed, build, config):
    lines, updates, folder = logged_runs(case, seed, build, config)
    truth = truth_by_frame(case, seed, folder, lines)
    shift, match = frame_shift(updates, truth)
    ages, lengths, anchors = [], [], []
    drift_norms, residual_norms, drifts, residuals = [], [], [], []
    spans = {"clean": [], "drifted": []}
    ends = {kind: {"oldest": [], "newest": []} for kind in spans}
    for line in updates:
        for track in line["tracks"]:
            if not track["passed"]:
                continue
            samples = []
            for s in track["samples"]:
                t = truth.get((s["frame"] + shift, track["id"]))
                if t is None:
                    continue
                for view in (0, 1):
                    measured, predicted, pixel = s["measured"][view], s["predicted"][view], s["pixel"][view]
                    true = t[2] if view == 0 else t[4]
                    if measured is None or predicted is None or pixel is None or not np.all(np.isfinite(true)):
                        continue
                    samples.append((s["frame"], t[0], np.array(pixel) - true, np.array(measured) - predicted))
            if len(samples) < 2:
                continue
            frames = [s[0] for s in samples]
            ages.append(max(s[1] for s in samples))
            anchors.append(max(frames) - min(frames))
            lengths.append(len(set(frames)))
            for _, _, d, r in samples:
                drifts.append(d)
                residuals.append(r)
                drift_norms.append(np.linalg.norm(d))
                residual_norms.append(np.linalg.norm(r))
            kind = "drifted" if max(np.linalg.norm(s[2]) for s in samples) > 1.0 else "clean"
            spans[kind].append(trend_span(frames, [s[3] for s in samples]))
            for end, frame in (("oldest", min(frames)), ("newest", max(frames))):
                ends[kind][end].extend(np.linalg.norm(s[3]) for s in samples if s[0] == frame)
    drifts, residuals = np.array(drifts), np.array(residuals)
    drift_norms, residual_norms = np.array(drift_norms), np.array(residual_norms)
    # The residual's gain on the drift, per axis pooled: r = g d + e.
    gain = float(np.sum(drifts * residuals) / np.sum(drifts * drifts))
    bins = []
    for low, high in zip(DRIFT_BINS[:-1], DRIFT_BINS[1:]):
        inside = (drift_norms >= low) & (drift_norms < high)
        bins.append((low, high, int(inside.sum()), float(np.median(residual_norms[inside])) if inside.any() else np.nan))
    return {
        "run": f"{case}@{seed}",
        "frame shift": shift,
        "pixel match": float(match),
        "track age at use": float(np.median(ages)),
        "frames per update": float(np.median(lengths)),
        "anchor age": float(np.median(anchors)),
        "samples": len(drift_norms),
        "samples over 1 px": float(np.mean(drift_norms > 1.0)),
        "gain": gain,
        "bins": bins,
        "spans": {k: np.array(v) for k, v in spans.items()},
        "ends": {k: {e: float(np.median(v)) if v else np.nan for e, v in d.items()} for k, d in ends.items()},
    }


def print_result(r):
    print(f"{r['run']}: shift {r['frame shift']}, logged-vs-measured {r['pixel match']:.3f} px; "
          f"track age at use {r['track age at use']:.0f} frames, {r['frames per update']:.0f} frames per update, "
          f"anchor {r['anchor age']:.0f} frames back; {r['samples']} samples, {100 * r['samples over 1 px']:.0f} % over 1 px; "
          f"residual gain on drift {r['gain']:.2f}")
    print("  median |residual| by |drift|: " + ", ".join(
        f"[{lo:g}, {hi:g}) px: {med:.2f} ({n})" for lo, hi, n, med in r["bins"]))
    for kind, values in r["spans"].items():
        if len(values) == 0:
            continue
        shares = ", ".join(f">{limit:g}: {100 * np.mean(values > limit):.0f} %" for limit in LIMITS)
        ends = r["ends"][kind]
        print(f"  trend span of {kind} tracks ({len(values)}): median {np.median(values):.2f} px, "
              f"p90 {np.percentile(values, 90):.2f}; {shares}; median |residual| oldest sample "
              f"{ends['oldest']:.2f} px, newest {ends['newest']:.2f} px")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--cases", default="walk-stereo")
    parser.add_argument("--seeds", default="1,2,3")
    parser.add_argument("--config", default="consumer-imu-set")
    parser.add_argument("--parallel", type=int, default=2)
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    runs = [(c, int(s)) for c in args.cases.split(",") for s in args.seeds.split(",")]
    with ThreadPoolExecutor(max_workers=max(1, args.parallel)) as pool:
        results = list(pool.map(lambda r: analyse(r[0], r[1], build, args.config), runs))
    for r in results:
        print_result(r)
    if len(results) > 1:
        pooled = {k: np.concatenate([r["spans"][k] for r in results]) for k in ("clean", "drifted")}
        gains = [r["gain"] for r in results]
        print(f"pooled: residual gain on drift median {np.median(gains):.2f} [{min(gains):.2f}-{max(gains):.2f}]")
        for kind, values in pooled.items():
            if len(values):
                shares = ", ".join(f">{limit:g}: {100 * np.mean(values > limit):.0f} %" for limit in LIMITS)
                print(f"  pooled trend span of {kind} tracks ({len(values)}): median {np.median(values):.2f} px; {shares}")


if __name__ == "__main__":
    main()
