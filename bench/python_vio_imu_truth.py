#!/usr/bin/python3
"""How much of a VIO run's error the IMU's noise and biases cause: the same recording replayed with
its IMU stream rebuilt from the generator's truth.

    /usr/bin/python3 bench/python_vio_imu_truth.py --build build --cases walk-stereo --seeds 1,2,3 \
        --imu recorded,unbiased,perfect --configs consumer-imu-set,consumer-imu-set-trust-gyro

The generator draws a case's IMU from its seed alone, so its readings, true biases and white noise
are drawn again here (and checked against the recording's lines); the frames are the recording's
own. IMU streams: `recorded` (as rendered), `unbiased` (the true biases taken out, white noise
kept), `perfect` (neither), and streams with one sensor's white noise alone and no biases:
`acc` or `gyro`, optionally on some IMU axes only (`acc-z`, `acc-xy`), scaled (`acc*2`, the same
draw twice as large, so a bias that grows as the noise's variance shows as x4) and only while
the device stands or moves (`acc-still`, `acc-moving`; standing is the truth's zero speed), in
that order (`acc-xy*0.5-moving`). Each variant's recording is a folder beside the rendered ones whose
data file is rewritten and whose videos and truth are links. Per run: the ATE (SE(3)), the
scale error of a Sim(3) fit (%), the yaw error at the end (anchored at the first pose, the
truth's turn taken out) and its largest value; then the median and range over the seeds. A
filter whose error stays with a perfect IMU is limited by its visual side; a yaw error that
keeps its sign over seeds is a bias, not noise.
"""
import argparse
import json
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_vio_quality as quality  # noqa: E402
from python_vio_quality import evaluate  # noqa: E402
from synthetic import generate, recording  # noqa: E402
from synthetic.imu import GRAVITY, simulate_imu  # noqa: E402
from synthetic.rotation import quaternion_to_matrix  # noqa: E402

# IMU stream: (biases kept, white noise kept).
STREAMS = {"recorded": (True, True), "unbiased": (False, True), "perfect": (False, False)}
WHITE_STREAM = re.compile(r"^(acc|gyro)(?:-([xyz]{1,3}))?(?:\*([0-9]*\.?[0-9]+))?(?:-(still|moving))?$")


@dataclass(frozen=True)
class Stream:
    biased: bool
    gyroscope: np.ndarray  # factor of the white noise on each axis
    accelerometer: np.ndarray
    when: str = ""  # "still", "moving" or "" (always)


def parse_stream(name):
    """The stream a name stands for; None when it is no stream's name."""
    if name in STREAMS:
        biased, noisy = STREAMS[name]
        return Stream(biased, np.full(3, float(noisy)), np.full(3, float(noisy)))
    match = WHITE_STREAM.match(name)
    if not match:
        return None
    sensor, axes, factor, when = match.groups()
    if axes and len(set(axes)) != len(axes):
        return None
    on = np.array([axis in (axes or "xyz") for axis in "xyz"], dtype=float) * float(factor or 1.0)
    return Stream(False, on if sensor == "gyro" else np.zeros(3), on if sensor == "acc" else np.zeros(3),
                  when or "")


def drawn_imu(case, seed):
    """The case's IMU as the generator draws it (its streams of random numbers by seed)."""
    options = generate.parse_arguments(quality.COMMON + quality.case_arguments(case, seed) + ["--out", "-"])
    _, imu_rng, _, bias_rng = [np.random.default_rng([options.seed, stream]) for stream in range(4)]
    rig, options = generate.with_rig(options)
    trajectory = generate.build_trajectory(options.scenario, options.still_seconds, options.ramp_seconds)
    if options.rig:
        trajectory = generate.MountedTrajectory(trajectory, generate.imu_mount(rig))
    return simulate_imu(trajectory, options.imu_rate, options.seconds, generate.imu_noise(options, bias_rng), imu_rng)


def stream_readings(imu, kind):
    """Gyroscope and accelerometer readings of the stream `kind` (a Stream) rebuilt from an ImuData
    with its truth: exact readings, plus the true biases when kept, plus each axis's drawn white
    noise times the stream's factor while the stream keeps it."""
    force = np.einsum("nji,nj->ni", imu.truth.rotation, imu.truth.acceleration - GRAVITY)
    standing = np.linalg.norm(imu.truth.velocity, axis=1) == 0.0
    kept = {"": np.ones(len(imu.time), dtype=bool), "still": standing, "moving": ~standing}[kind.when]
    readings = {}
    for sensor, exact, drawn, bias, factor in (
            ("gyroscope", imu.truth.angular_velocity, imu.gyroscope, imu.gyroscope_bias, kind.gyroscope),
            ("accelerometer", force, imu.accelerometer, imu.accelerometer_bias, kind.accelerometer)):
        white = drawn - exact - bias
        readings[sensor] = exact + (bias if kind.biased else 0.0) + kept[:, None] * factor * white
    return readings


def link_all_but_data(source, folder):
    """Makes `folder` a copy of the recording `source` by links to its files (resolved, so they hold
    from any path), all but its data.jsonl, which the caller writes."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(source):
        if name != "data.jsonl" and not os.path.lexists(os.path.join(folder, name)):
            os.symlink(os.path.realpath(os.path.join(source, name)), os.path.join(folder, name))


def variant_recording(case, seed, stream, build):
    source = os.path.abspath(quality.recording(case, build, 1, seed))
    if stream == "recorded":
        return source
    kind = parse_stream(stream)
    folder = os.path.join(build, "synthetic", "imu-truth", f"{case}@{seed}-{stream}")
    if os.path.isfile(os.path.join(folder, "data.jsonl")):
        return folder
    link_all_but_data(source, folder)
    imu = drawn_imu(case, seed)
    drawn = {"gyroscope": imu.gyroscope, "accelerometer": imu.accelerometer}
    rebuilt = stream_readings(imu, kind)
    index = {round(t * 1e6): i for i, t in enumerate(imu.time)}
    partial = os.path.join(folder, f"data.jsonl.partial-{os.getpid()}")
    with open(os.path.join(source, "data.jsonl"), encoding="utf-8") as lines, \
            open(partial, "w", encoding="utf-8") as out:
        for line in lines:
            value = json.loads(line)
            sensor = value.get("sensor", {}).get("type")
            if sensor in drawn:
                i = index[round(value["time"] * 1e6)]
                if not np.allclose(drawn[sensor][i], value["sensor"]["values"], rtol=0, atol=1e-9):
                    raise ValueError(f"{case}@{seed}: the IMU drawn again differs from the recording at "
                                     f"{value['time']} s; was it rendered by another generator?")
                line = recording.dumps(recording.sensor_line(value["time"], sensor, rebuilt[sensor][i])) + "\n"
            out.write(line)
    os.replace(partial, os.path.join(folder, "data.jsonl"))
    return folder


def yaw_errors(folder, output):
    """Yaw error over the run, degrees: the estimate's turn since its first pose less the truth's."""
    truth = evaluate.read_ground_truth(folder)
    estimate = evaluate.read_estimate(output)
    matched, reference = evaluate.associate(estimate, truth)

    def heading(orientations):
        rotation = quaternion_to_matrix(orientations)
        return np.unwrap(np.arctan2(rotation[:, 1, 0], rotation[:, 0, 0]))

    e, t = heading(matched.orientation), heading(reference.orientation)
    return np.degrees((e - e[0]) - (t - t[0]))


def run(case, seed, stream, config, build, label="", extra=""):
    folder = variant_recording(case, seed, stream, build)
    outputs = os.path.join(build, "synthetic", "imu-truth", "outputs")
    os.makedirs(outputs, exist_ok=True)
    output = os.path.join(outputs, f"{case}@{seed}.{stream}.{config}{'.' + label if label else ''}.jsonl")
    quality.replay(folder, config, build, output, extra)
    yaw = yaw_errors(folder, output)
    score = quality.score(folder, output, config)
    scale = np.nan if score["scale"] is None else 100.0 * score["scale"]
    return {"ate": 1000 * score["ate"], "scale": scale, "yawEnd": yaw[-1], "yawMax": float(np.max(np.abs(yaw)))}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(quality.ROOT, "build"))
    p.add_argument("--cases", default="walk-stereo")
    p.add_argument("--seeds", default="1,2,3")
    p.add_argument("--imu", default="recorded,unbiased,perfect",
                   help=f"IMU streams: {', '.join(STREAMS)} or one sensor's white noise (acc-xy*2-moving)")
    p.add_argument("--configs", default="consumer-imu-set")
    p.add_argument("--parallel", type=int, default=1)
    p.add_argument("--set", action="append", default=[], metavar="KEY: VALUE",
                   help="a further configuration line for every run (repeatable), to compare settings")
    p.add_argument("--label", default="", help="added to the outputs' names when --set is given")
    args = p.parse_args(argv)
    cases = [c for c in args.cases.split(",") if c]
    streams = [s for s in args.imu.split(",") if s]
    configs = [c for c in args.configs.split(",") if c]
    unknown = [c for c in cases if c not in quality.CASES]
    if unknown:
        print(f"Orvanta error: unknown case {unknown[0]} (known: {', '.join(quality.CASES)})", file=sys.stderr)
        return 2
    if args.set and not args.label:
        print("Orvanta error: --set needs a --label, or its outputs would take the plain runs' names",
              file=sys.stderr)
        return 2
    unknown = [s for s in streams if parse_stream(s) is None]
    if unknown:
        print(f"Orvanta error: unknown IMU stream {unknown[0]} (known: {', '.join(STREAMS)}, or acc or gyro "
              "with optional axes, factor and time, as acc-xy*2-moving)", file=sys.stderr)
        return 2
    seeds = [int(s) for s in args.seeds.split(",") if s]
    runs = [(c, s, i, k) for c in cases for i in streams for k in configs for s in seeds]
    # Each variant's recording once, before the replays that share it.
    for case, seed, stream in sorted({r[:3] for r in runs}):
        variant_recording(case, seed, stream, args.build)
    with ThreadPoolExecutor(max(1, args.parallel)) as pool:
        extra = "".join(line + "\n" for line in args.set)
        results = list(pool.map(lambda r: run(*r, args.build, args.label, extra), runs))
    print(f"{'run':58s} {'ATE mm':>8s} {'scale %':>8s} {'yaw end deg':>12s} {'yaw max deg':>12s}")
    for (case, seed, stream, config), m in zip(runs, results):
        print(f"{case}@{seed} {stream} {config:38s} {m['ate']:8.2f} {m['scale']:+8.2f} {m['yawEnd']:+12.3f} "
              f"{m['yawMax']:12.3f}")
    print("\nmedian [min-max] over the seeds")
    for case in cases:
        for stream in streams:
            for config in configs:
                rows = [m for r, m in zip(runs, results) if r[0] == case and r[2] == stream and r[3] == config]
                ate = [m["ate"] for m in rows]
                yaw = [m["yawEnd"] for m in rows]
                scale = [m["scale"] for m in rows]
                print(f"{case} {stream} {config:38s} ATE {np.median(ate):5.1f} [{min(ate):.1f}-{max(ate):.1f}] mm"
                      f"   scale {np.nanmedian(scale):+.2f} [{np.nanmin(scale):+.2f} {np.nanmax(scale):+.2f}] %"
                      f"   yaw end {np.median(yaw):+.2f} [{min(yaw):+.2f} {max(yaw):+.2f}] deg")
    return 0


if __name__ == "__main__":
    sys.exit(main())
