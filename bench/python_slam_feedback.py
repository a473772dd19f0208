#!/usr/bin/python3
"""ATE of a synthetic stereo walk with SLAM feeding its results back into the filter
(slamVioFeedback) and without, beside the filter alone, all in the same run.

    /usr/bin/python3 bench/python_slam_feedback.py --build build [--long] [--json FILE]

Each configuration replays the same recording through `orvanta-replay` with the standard parts
and is scored against ground truth (SE(3)-aligned, all outputs) as tools/synthetic/acceptance.py
scores its cases; the map of a SLAM run is saved and its key frames scored too. No goal yet:
without optimised maps SLAM's key frames are as good as the odometry that places them.
"""
import argparse
import dataclasses
import json
import math
import os
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic import acceptance, evaluate  # noqa: E402

CONFIGURATIONS = {
    "filter only": "",
    "SLAM, no feedback": "useSlam: true\nslamVioFeedback: false\n",
    "SLAM, slamVioFeedback": "useSlam: true\nslamVioFeedback: true\n",
}


def key_frame_ate(key_frame_file, recording):
    key_frames = evaluate.read_estimate(key_frame_file)
    matched, truth = evaluate.associate(key_frames, evaluate.read_ground_truth(recording))
    alignment = evaluate.align(matched.position, truth.position, "se3")
    errors = np.linalg.norm(alignment.apply(matched.position) - truth.position, axis=1)
    return math.sqrt(np.mean(errors ** 2)), len(matched.time)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder holding orvanta-replay")
    p.add_argument("--long", action="store_true", help="the 30 s walk at 640 x 400 instead of the 10 s one")
    p.add_argument("--json", default="", help="also write the figures to this file")
    args = p.parse_args(argv)

    cases = acceptance.long_cases() if args.long else acceptance.short_cases()
    walk = cases["stereo-pinhole-30s" if args.long else "stereo-pinhole"]
    cache = os.path.join(args.build, "synthetic", "recordings")
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, config in CONFIGURATIONS.items():
            slug = name.replace(" ", "-").replace(",", "")
            if config:
                config += f"mapSavePath: {folder}/{slug}-map._\nmapJsonPath: {folder}/{slug}-key-frames.jsonl\n"
            case = dataclasses.replace(walk, name=slug, config=config)
            metrics = acceptance.run_case(case, args.build, cache, folder)
            figures = {"ateRmse": metrics["ateRmse"], "atePercent": metrics["atePercent"],
                       "replaySeconds": metrics["replaySeconds"]}
            line = (f"{name}: ATE {metrics['ateRmse'] * 1000:.2f} mm = {metrics['atePercent']:.3f} % of "
                    f"{metrics['distance']:.2f} m")
            if config:
                ate, count = key_frame_ate(os.path.join(folder, slug + "-key-frames.jsonl"), metrics["recording"])
                figures.update(keyFrameAteRmse=ate, keyFrames=count)
                line += f"; {count} key frames, key-frame ATE {ate * 1000:.2f} mm"
            print(line + f"; replay {metrics['replaySeconds']:.1f} s", flush=True)
            results[name] = figures
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
