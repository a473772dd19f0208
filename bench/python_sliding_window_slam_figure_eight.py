#!/usr/bin/python3
"""ATE of a synthetic stereo figure eight, which passes its crossing several times, through the
filter, the sliding window alone and the sliding window with its SLAM side (both channel modes),
all in the same run.

    /usr/bin/python3 bench/python_sliding_window_slam_figure_eight.py --build build [--check]

The recording (18 s, 320 x 240, rendered once into <build>/synthetic/recordings) is too slow to
render for CI, so this check lives here. With --check it exits 1 when a run with the SLAM side is
above the stereo error limit (0.3 % of the distance) or above the window alone: revisiting places
is where the SLAM map must pay for itself.
"""
import argparse
import dataclasses
import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic import acceptance  # noqa: E402

WINDOW = "useAft: true\n"
SLAM = WINDOW + "useSlam: true\n"
CONFIGURATIONS = {
    "filter": "",
    "sliding window": WINDOW,
    "sliding window + SLAM, synchronous": SLAM + "asyncSlam: false\n",
    "sliding window + SLAM, asynchronous": SLAM + "asyncSlam: true\nmaxPendingSlamResults: 2\n",
}
OPTIONAL = {
    "sliding window + SLAM, local adjustments": SLAM + "asyncSlam: false\nuseLocalBa: true\n",
}


def figure_eight(seconds, seed=1):
    walk = acceptance.short_cases()["stereo-pinhole"]
    return dataclasses.replace(walk, name="stereo-figure-eight", scenario="figure8", seconds=seconds, seed=seed)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder holding orvanta-replay")
    p.add_argument("--seconds", type=float, default=18.0, help="length of the figure eight")
    p.add_argument("--seeds", default="1", help="comma-separated recording seeds; the check takes the mean ATE")
    p.add_argument("--local-adjustments", action="store_true",
                   help="also run the SLAM side with scheduled local adjustments (useLocalBa)")
    p.add_argument("--check", action="store_true", help="exit 1 when the SLAM runs miss their goals on average")
    p.add_argument("--json", default="", help="also write the figures to this file")
    args = p.parse_args(argv)

    seeds = [int(seed) for seed in args.seeds.split(",") if seed]
    cache = os.path.join(args.build, "synthetic", "recordings")
    configurations = dict(CONFIGURATIONS, **(OPTIONAL if args.local_adjustments else {}))
    results, failures = {name: {} for name in configurations}, []
    with tempfile.TemporaryDirectory() as folder:
        for seed in seeds:
            base = figure_eight(args.seconds, seed)
            for name, config in configurations.items():
                slug = name.replace(" ", "-").replace(",", "").replace("+", "and")
                case = dataclasses.replace(base, name=slug, config=base.config + config)
                metrics = acceptance.run_case(case, args.build, cache, folder)
                results[name][seed] = {key: metrics[key] for key in ("ateRmse", "atePercent", "distance",
                                                                     "replaySeconds")}
                print(f"seed {seed}, {name}: ATE {metrics['ateRmse'] * 1000:.1f} mm = {metrics['atePercent']:.3f} % "
                      f"of {metrics['distance']:.2f} m; replay {metrics['replaySeconds']:.1f} s", flush=True)

    def mean(name, key):
        return sum(run[key] for run in results[name].values()) / len(seeds)

    if len(seeds) > 1:
        for name in configurations:
            print(f"mean over {len(seeds)} seeds, {name}: ATE {mean(name, 'ateRmse') * 1000:.1f} mm = "
                  f"{mean(name, 'atePercent'):.3f} %", flush=True)
    limit = figure_eight(args.seconds).ate_percent_limit
    window = mean("sliding window", "ateRmse")
    for name in configurations:
        if "SLAM" not in name or name in OPTIONAL:
            continue
        if mean(name, "atePercent") > limit:
            failures.append(f"{name}: ATE {mean(name, 'atePercent'):.3f} % is above {limit} %")
        if mean(name, "ateRmse") > window:
            failures.append(f"{name}: ATE {mean(name, 'ateRmse') * 1000:.1f} mm is above the window alone's "
                            f"{window * 1000:.1f} mm")
    for failure in failures:
        print("  " + failure, flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)
    return 1 if failures and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
