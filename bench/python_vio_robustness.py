#!/usr/bin/python3
"""How much the filter's trajectory hinges on the exact IMU noise keys.

    /usr/bin/python3 bench/python_vio_robustness.py --build build [--cases walk-stereo@11,...] [--seconds 40] [--set "KEY: VALUE"]
        [--config bench/vio_quality/FILE.yaml]

Every case is a consumer-IMU walk rendered as bench/python_vio_quality.py renders its recordings
(cached under <build>/synthetic/vio-quality) and replayed seven times, configured as the README
says (`parameterSets: [consumer-imu]` and the IMU's four datasheet keys, scaled with the IMU's
noise; or starting from a --config file, such as a SLAM row's, with those four keys), with the
noise keys slightly off the datasheet: `accNoiseStd` x 0.99, 0.995, 1, 1.005, 1.01 and
`gyroNoiseStd` x 0.995, 1.005. A filter whose accuracy is a property of its design and
not of the digits it was given keeps the seven runs together. Per case it prints the median ATE
(SE(3)-aligned), its range, the ratio of the worst to the best run, the largest distance between
the seven runs' final positions, the first time two runs are more than 1 mm apart and the median
replay CPU per output pose (whole process); then the
median over the seeds of each kind of case. Goals: ratio at most 1.3, final separation below
1 cm.
"""
import argparse
import itertools
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_vio_quality as quality  # noqa: E402
from python_vio_quality import evaluate  # noqa: E402

# The consumer IMU's datasheet keys at 200 Hz (README): noise density x sqrt(rate), walks as given.
DATASHEET = {"accNoiseStd": 0.566, "gyroNoiseStd": 0.0566, "accBiasRandomWalk": 1.0e-3, "gyroBiasRandomWalk": 1.0e-4}
# (accNoiseStd factor, gyroNoiseStd factor) of the seven runs.
PERTURBATIONS = [(0.99, 1.0), (0.995, 1.0), (1.0, 1.0), (1.005, 1.0), (1.01, 1.0), (1.0, 0.995), (1.0, 1.005)]
# Kind of case: generator arguments (seed and length are set per run) and the IMU noise scale.
KINDS = {
    "walk-stereo": (["--scenario", "walk", "--stereo"], 1.0),
    "walk-mono": (["--scenario", "walk"], 1.0),
    "fisheye-stereo": (["--scenario", "walk", "--stereo", "--camera-model", "kannala-brandt4"], 1.0),
    "shake-stereo": (["--scenario", "shake", "--stereo"], 1.0),
    "quiet-mono": (["--scenario", "walk"], 0.25),
    "quiet-stereo": (["--scenario", "walk", "--stereo"], 0.25),
    "noisy-stereo": (["--scenario", "walk", "--stereo"], 2.0),
}
# Kinds the quality bench renders under another name (the same generator arguments).
QUALITY_NAMES = {"noisy-stereo": "noisy-imu-stereo"}
DEFAULT_CASES = ("walk-stereo@11,walk-stereo@21,walk-stereo@22,walk-stereo@23,walk-stereo@24,walk-mono@11,"
                 "fisheye-stereo@12,shake-stereo@13,quiet-mono@16,noisy-stereo@17")
SEPARATION_METRES = 0.001
# What every run starts from, as the README says.
CONSUMER_BASE = "parameterSets: [consumer-imu]\n"


def generator_arguments(case, seconds):
    kind, seed = case.split("@")
    arguments, scale = KINDS[kind]
    extra = ["--imu-noise-scale", str(scale)] if scale != 1.0 else []
    return quality.COMMON + arguments + ["--seconds", str(seconds), "--seed", seed] + extra, scale


def options(arguments):
    """A generator command line as option -> value (None for a flag), numbers compared as numbers."""
    table, option = {}, None
    for word in arguments:
        if word.startswith("--"):
            option = word
            table[option] = None
        else:
            try:
                value = float(word)
            except ValueError:
                value = word
            table[option] = value if table[option] is None else (table[option], value)
    return table


def recording(case, seconds, build, jobs):
    """The walk of a case. A kind the quality bench also renders is the same walk there, cached under
    the quality bench's name and argument order: that rendering is taken when it exists (a rendering
    costs minutes of a core), else this bench's own."""
    arguments, scale = generator_arguments(case, seconds)
    kind, seed = case.split("@")
    name = QUALITY_NAMES.get(kind, kind)
    if name in quality.CASES:
        shared = quality.COMMON + quality.case_arguments(name, seed, f"{seconds:g}")
        folder = quality.cached_folder(shared, f"{name}@{seed}", build)
        if options(shared) == options(arguments) and os.path.isfile(os.path.join(folder, "data.jsonl")):
            return folder, scale
    return quality.recording_of(arguments, case.replace("@", "-s"), build, jobs), scale


def base_configuration(path):
    """The configuration every run starts from: the consumer-IMU set, or a given file without its
    datasheet keys (each run writes its own)."""
    if path is None:
        return CONSUMER_BASE
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    return "".join(f"{line}\n" for line in lines if line.split(":")[0].strip() not in DATASHEET)


def config_text(scale, acc_factor, gyro_factor, extra=(), base=CONSUMER_BASE):
    keys = {key: value * scale for key, value in DATASHEET.items()}
    keys["accNoiseStd"] *= acc_factor
    keys["gyroNoiseStd"] *= gyro_factor
    return (base + "".join(f"{key}: {value!r}\n" for key, value in keys.items()) +
            "".join(f"{line}\n" for line in extra))


def replay(build, folder, text, output):
    config = output + ".yaml"
    with open(config, "w", encoding="utf-8") as stream:
        stream.write(text)
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    with open(output + ".log", "w", encoding="utf-8") as log:
        process = subprocess.Popen([program, folder, "--output", output, "--config", config], stdout=log,
                                   stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"replay of {folder} with {config} failed ({os.waitstatus_to_exitcode(status)})")
    # CPU seconds of this replay alone (replays run side by side).
    return usage.ru_utime + usage.ru_stime


def first_parting(estimates):
    """The first time at which two runs' positions (same output times) are more than 1 mm apart."""
    times = estimates[0].time
    for other in estimates[1:]:
        times = np.intersect1d(times, other.time)
    if len(times) == 0:
        return float("nan")
    positions = np.stack([e.position[np.searchsorted(e.time, times)] for e in estimates])
    spread = np.max(np.linalg.norm(positions[:, None] - positions[None, :], axis=-1), axis=(0, 1))
    apart = np.nonzero(spread > SEPARATION_METRES)[0]
    return float(times[apart[0]] - times[0]) if len(apart) else float("nan")


def run_case(case, args, pool):
    folder, scale = recording(case, args.seconds, args.build, args.jobs)
    # Beside the recordings, not among them: their folder may be a link to renderings others share.
    outputs = os.path.join(args.build, "synthetic", "vio-robustness", args.label)
    os.makedirs(outputs, exist_ok=True)
    base = base_configuration(args.config)

    def one(index):
        acc, gyro = PERTURBATIONS[index]
        output = os.path.join(outputs, f"{case}.acc{acc}.gyro{gyro}.jsonl")
        text = config_text(scale, acc, gyro, args.set, base)
        cpu = replay(args.build, folder, text, output)
        truth = evaluate.read_ground_truth(folder)
        estimate = evaluate.read_estimate(output)
        metrics = evaluate.evaluate(estimate, truth, alignment="se3", tracking_only=True, rpe_distances=())
        return metrics["ateRmse"], estimate, 1000.0 * cpu / max(1, len(estimate.time))

    results = list(pool.map(one, range(len(PERTURBATIONS))))
    ate = np.array([r[0] for r in results]) * 1000.0
    estimates = [r[1] for r in results]
    finals = np.array([e.position[-1] for e in estimates])
    separation = max(np.linalg.norm(a - b) for a, b in itertools.combinations(finals, 2)) * 1000.0
    cpu = float(np.median([r[2] for r in results]))
    return {"ate": ate, "separation": separation, "parting": first_parting(estimates), "cpu": cpu}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(quality.ROOT, "build"))
    p.add_argument("--cases", default=DEFAULT_CASES, help="KIND@SEED, comma-separated; kinds: " + ", ".join(KINDS))
    p.add_argument("--seconds", type=float, default=40.0, help="length of every walk, seconds")
    p.add_argument("--jobs", type=int, default=4, help="render processes")
    p.add_argument("--parallel", type=int, default=2, help="replays run side by side")
    p.add_argument("--label", default="current", help="folder name of this run's outputs")
    p.add_argument("--set", action="append", default=[], metavar="KEY: VALUE",
                   help="a further configuration line for every run (repeatable), to compare settings")
    p.add_argument("--config", metavar="FILE",
                   help="start every run from this configuration instead of the consumer-IMU set")
    args = p.parse_args(argv)
    print(f"{'case':22} {'ATE mm median [min-max]':>26} {'max/min':>7} {'final spread mm':>15} "
          f"{'apart >1mm at s':>15} {'cpu ms/output':>13}", flush=True)
    table = {}
    with ThreadPoolExecutor(max(1, args.parallel)) as pool:
        for case in [c for c in args.cases.split(",") if c]:
            r = run_case(case, args, pool)
            table[case] = r
            ate = r["ate"]
            print(f"{case:22} {np.median(ate):9.1f} [{ate.min():6.1f}-{ate.max():7.1f}] "
                  f"{ate.max() / ate.min():7.2f} {r['separation']:15.1f} {r['parting']:15.2f} {r['cpu']:13.2f}", flush=True)
    print(f"\n{'kind':16} {'cases':>5} {'median ATE mm [min-max over cases]':>36} {'worst max/min':>13} "
          f"{'worst spread mm':>15}")
    for kind in dict.fromkeys(case.split("@")[0] for case in table):
        rows = [r for case, r in table.items() if case.split("@")[0] == kind]
        medians = np.array([np.median(r["ate"]) for r in rows])
        print(f"{kind:16} {len(rows):5d} {np.median(medians):15.1f} [{medians.min():6.1f}-{medians.max():7.1f}] "
              f"{max(r['ate'].max() / r['ate'].min() for r in rows):13.2f} "
              f"{max(r['separation'] for r in rows):15.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
