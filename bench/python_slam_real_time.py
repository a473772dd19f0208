#!/usr/bin/python3
"""Does SLAM keep up as its map grows? CPU per frame over a long loop walk, pinned to two cores.

    /usr/bin/python3 bench/python_slam_real_time.py --build build [--modes filter,slam,...] [--cpus 0,1]

Replays the VIO-quality bench's 120 s stereo loop (640x400, 20 Hz, consumer IMU; rendered once
and cached by that bench) through `orvanta-replay` under `taskset -c CPUS`, once per mode, all with
asynchronous SLAM (the default). While a replay runs, the process's CPU time (all threads) and the
outputs written so far are sampled; the outputs' own times place each sample in the recording.

Per mode: CPU milliseconds per output frame over the first and the last 20 s of the recording
(flat means the last is no larger than the first), throughput in frames per second over the same
spans (20 Hz keeps up) and overall, and the CPU per frame against the filter's. `--speed 1` replays
in recorded time instead of as fast as possible: the frame rate then cannot pass 20 Hz, and a mode
that falls behind shows as a throughput below it. `--set KEY=VALUE` (repeatable) adds a key to
every SLAM mode's configuration, so that one build measures a setting on and off; the output files
then carry a short tag of the added keys. `--threads` adds each thread's CPU per frame (name/tid)
over the same spans, to tell which thread's share grows with the map. `--spans` prints the CPU per
frame over every 20 s span of the recording instead of the first and last alone (by thread with
`--threads`): a start-up ramp levels off, a cost that grows with the map keeps rising.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_vio_quality as quality  # noqa: E402

CONSUMER = "parameterSets: [consumer-imu]\n"
MODES = {
    "filter": CONSUMER,
    "slam": CONSUMER + "useSlam: true\n",
    "aft": CONSUMER + "useAft: true\n",
    "aft-slam": CONSUMER + "useAft: true\nuseSlam: true\n",
    "sliding-window": "parameterSets: [sliding-window]\naccNoiseStd: 0.566\ngyroNoiseStd: 0.0566\n"
                      "accBiasRandomWalk: 1.0e-3\ngyroBiasRandomWalk: 1.0e-4\n",
}
# The README's stereo SLAM row: the window set, the datasheet keys, a robust pixel cost, optical
# flow started from the gyroscope, each local adjustment's points by their newest observers and
# the SLAM side's adjustments on the sliding-window solver.
MODES["readme-stereo"] = (MODES["sliding-window"] + "huberThreshold: 0.5\nopticalFlowPredictionSource: GYROSCOPE\n"
                          "localBaMaxObservers: 8\nuseSlidingWindowSolver: true\n")
# The README's stereo window-alone row, as the accuracy bench replays it.
MODES["readme-stereo-window"] = quality.config_text(
    "sliding-window-consumer-imu-readme-window-only-turn-on-biases-pixels-0.3-prior-points-flow-anchor-trail-16")
SPAN_SECONDS = 20.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def stat_cpu_seconds(path):
    """The name and user plus system CPU seconds of a /proc stat file; None once it is gone."""
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            text = stream.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    name, _, rest = text.partition(" (")[2].rpartition(")")
    fields = rest.split()
    if len(fields) < 13:
        return None
    # Fields after the command name start at the state (field 3): utime and stime are 14 and 15.
    return name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def process_cpu_seconds(pid):
    """User and system CPU seconds of a running process, all its threads; None once it is gone."""
    entry = stat_cpu_seconds(f"/proc/{pid}/stat")
    return None if entry is None else entry[1]


def thread_cpu_seconds(pid):
    """CPU seconds per thread of a running process, keyed "name/tid" (a pool's threads share a
    name). A thread's time leaves these figures when it ends, so they are only meaningful for
    threads that live as long as the replay (the engine's own)."""
    totals = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return totals
    for task in tasks:
        entry = stat_cpu_seconds(f"/proc/{pid}/task/{task}/stat")
        if entry is not None:
            totals[f"{entry[0]}/{task}"] = entry[1]
    return totals


class OutputFollower:
    """Reads an output file as it grows: the count of whole pose lines and the latest output time."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = ""
        self.frames = 0
        self.latest = None

    def poll(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, encoding="utf-8") as stream:
            stream.seek(self.offset)
            text = stream.read()
            self.offset = stream.tell()
        lines = (self.rest + text).split("\n")
        self.rest = lines.pop()
        for line in lines:
            if not line.strip():
                continue
            value = json.loads(line)
            if "time" in value and "position" in value:
                self.frames += 1
                self.latest = float(value["time"])


def replay_sampled(build, folder, config, output, cpus, speed, interval):
    """Replays under taskset; samples (wall seconds, CPU seconds, output frames, latest output time,
    CPU seconds per thread name)."""
    with open(output + ".yaml", "w", encoding="utf-8") as stream:
        stream.write(config)
    if os.path.exists(output):
        os.remove(output)
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    command = ["taskset", "-c", cpus, program, folder, "--output", output, "--config", output + ".yaml",
               "--speed", str(speed)]
    samples = []
    follower = OutputFollower(output)
    started = time.monotonic()
    with open(output + ".log", "w+", encoding="utf-8") as log:
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        while process.poll() is None:
            cpu = process_cpu_seconds(process.pid)
            threads = thread_cpu_seconds(process.pid)
            follower.poll()
            if cpu is not None and follower.latest is not None:
                samples.append((time.monotonic() - started, cpu, follower.frames, follower.latest, threads))
            time.sleep(interval)
        if process.returncode != 0:
            log.seek(0)
            raise RuntimeError(f"replay failed ({process.returncode}): {log.read().strip()[-500:]}")
    follower.poll()
    return samples, follower.frames, time.monotonic() - started


def span_figures(samples, start, end):
    """CPU ms per frame and frames per second between the samples nearest the recording times."""
    inside = [s for s in samples if start <= s[3] <= end]
    if len(inside) < 2 or inside[-1][2] <= inside[0][2]:
        return float("nan"), float("nan")
    wall, cpu, frames = (inside[-1][i] - inside[0][i] for i in range(3))
    return 1000.0 * cpu / frames, frames / wall if wall > 0 else float("nan")


def thread_span_figures(samples, start, end):
    """CPU ms per frame of each thread between the samples nearest the recording times."""
    inside = [s for s in samples if start <= s[3] <= end]
    if len(inside) < 2 or inside[-1][2] <= inside[0][2]:
        return {}
    frames = inside[-1][2] - inside[0][2]
    first = inside[0][4]
    # A thread's latest figure in the span: the engine's threads end before the replay does.
    last = {}
    for sample in inside:
        last.update(sample[4])
    return {name: 1000.0 * (cpu - first.get(name, 0.0)) / frames for name, cpu in last.items()}


def span_edges(first_time, last_time, span=SPAN_SECONDS):
    """Consecutive spans of `span` seconds from the first output time; the last one takes the rest
    when that is at least half a span, else it joins the one before."""
    edges = [first_time]
    while last_time - edges[-1] >= 1.5 * span:
        edges.append(edges[-1] + span)
    if last_time > edges[-1]:
        edges.append(last_time)
    return list(zip(edges[:-1], edges[1:]))


def tiled_span_figures(samples, spans):
    """CPU ms per frame over each span, the process's and each thread's: (process, {thread: ms}).

    Each span runs from the last sample at or before its start to the last at or before its end, so
    that consecutive spans share their boundary sample and together cover the replay. A thread that
    has ended keeps its last figure (its CPU time leaves /proc with it)."""
    figures = []
    for start, end in spans:
        ia = max([i for i, s in enumerate(samples) if s[3] <= start], default=0)
        ib = max([i for i, s in enumerate(samples) if s[3] <= end], default=0)
        frames = samples[ib][2] - samples[ia][2]
        if frames <= 0:
            figures.append((float("nan"), {}))
            continue
        threads_a, threads_b = {}, {}
        for i, sample in enumerate(samples[:ib + 1]):
            threads_b.update(sample[4])
            if i <= ia:
                threads_a.update(sample[4])
        threads = {name: 1000.0 * (cpu - threads_a.get(name, 0.0)) / frames for name, cpu in threads_b.items()}
        figures.append((1000.0 * (samples[ib][1] - samples[ia][1]) / frames, threads))
    return figures


def above_noise(figures):
    """Whether a thread's CPU ms per frame reaches 0.1 in any span (NaN: not running); below that
    it is noise here."""
    return max((v for v in figures if v == v), default=0.0) >= 0.1


def print_span_table(spans, figures, start, with_threads):
    """CPU ms per frame over every span, a column each; by thread below the process's row."""
    print("  span (s)               " + "".join(f"{a - start:5.0f}-{b - start:<4.0f}" for a, b in spans), flush=True)
    print("  process                " + "".join(f"{f[0]:10.1f}" for f in figures), flush=True)
    if not with_threads:
        return
    names = sorted({n for f in figures for n in f[1]}, key=lambda n: -max(f[1].get(n, 0.0) for f in figures))
    for name in names:
        row = [f[1].get(name, float("nan")) for f in figures]
        if above_noise(row):
            print(f"  {name:22} " + "".join(f"{v:10.1f}" for v in row), flush=True)


def print_thread_figures(samples, first_time, last_time):
    """The threads' CPU per frame over the first and the last span, largest first: which thread's
    share grows as the map does."""
    first = thread_span_figures(samples, first_time, first_time + SPAN_SECONDS)
    last = thread_span_figures(samples, last_time - SPAN_SECONDS, last_time)
    names = sorted(set(first) | set(last), key=lambda n: -last.get(n, first.get(n, 0.0)))
    for name in names:
        a, b = first.get(name, float("nan")), last.get(name, float("nan"))
        if above_noise((a, b)):
            print(f"  thread {name:22} {a:9.1f} / {b:6.1f}", flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(quality.ROOT, "build"))
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--case", default="walk-stereo-120s", help="a case of the VIO-quality bench")
    p.add_argument("--seed", type=int, default=None, help="the case's seed (default: its own)")
    p.add_argument("--seconds", type=float, default=None, help="length of the case, seconds")
    p.add_argument("--recording", default="", help="replay this recording folder instead of the case")
    p.add_argument("--cpus", default="0,1", help="taskset CPU list")
    p.add_argument("--speed", type=float, default=-1, help="replay speed (-1: as fast as possible)")
    p.add_argument("--interval", type=float, default=0.25, help="sampling interval, seconds")
    p.add_argument("--jobs", type=int, default=2, help="render processes")
    p.add_argument("--json", default="", help="also write the figures to this file")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                   help="add this key to every SLAM mode's configuration (repeatable)")
    p.add_argument("--threads", action="store_true",
                   help="also print each engine thread's CPU ms per frame, first / last 20 s")
    p.add_argument("--spans", action="store_true",
                   help="also print the CPU ms per frame over every 20 s span (by thread with --threads)")
    args = p.parse_args(argv)
    extra = ""
    for item in args.set:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            p.error(f"--set wants KEY=VALUE, not {item}")
        extra += f"{key.strip()}: {value.strip()}\n"
    tag = "." + hashlib.sha1(extra.encode()).hexdigest()[:8] if extra else ""
    modes = [m for m in args.modes.split(",") if m]
    for mode in modes:
        if mode not in MODES:
            p.error(f"unknown mode {mode} (known: {', '.join(MODES)})")
    folder = args.recording or quality.recording(args.case, args.build, args.jobs, args.seed, args.seconds)
    outputs = os.path.join(args.build, "synthetic", "slam-real-time")
    os.makedirs(outputs, exist_ok=True)
    print(f"{'mode':20} {'cpu ms/frame first/last 20 s':>29} {'fps first/last 20 s':>20} {'fps all':>8} "
          f"{'cpu ms/frame all':>16} {'x filter':>8}", flush=True)
    results = {}
    for mode in modes:
        output = os.path.join(outputs, f"{os.path.basename(folder)}.{mode}{tag}.jsonl")
        config = MODES[mode] + (extra if mode != "filter" else "")
        samples, frames, wall = replay_sampled(args.build, folder, config, output, args.cpus, args.speed,
                                               args.interval)
        if not samples:
            raise RuntimeError(f"{mode}: no outputs were sampled")
        first_time, last_time = samples[0][3], samples[-1][3]
        cpu_first, fps_first = span_figures(samples, first_time, first_time + SPAN_SECONDS)
        cpu_last, fps_last = span_figures(samples, last_time - SPAN_SECONDS, last_time)
        cpu_all = 1000.0 * samples[-1][1] / max(1, samples[-1][2])
        results[mode] = {"cpuMsFirst": cpu_first, "cpuMsLast": cpu_last, "fpsFirst": fps_first,
                         "fpsLast": fps_last, "fpsAll": frames / wall, "cpuMsAll": cpu_all, "frames": frames}
        ratio = cpu_all / results["filter"]["cpuMsAll"] if "filter" in results else float("nan")
        print(f"{mode:20} {cpu_first:14.1f} / {cpu_last:12.1f} {fps_first:9.1f} / {fps_last:8.1f} "
              f"{frames / wall:8.1f} {cpu_all:16.1f} {ratio:8.2f}", flush=True)
        if args.spans:
            spans = span_edges(first_time, last_time)
            figures = tiled_span_figures(samples, spans)
            print_span_table(spans, figures, first_time, args.threads)
            results[mode]["spans"] = [{"start": a - first_time, "end": b - first_time, "cpuMs": f[0],
                                       "threadsMs": f[1]} for (a, b), f in zip(spans, figures)]
        if args.threads:
            if not args.spans:
                print_thread_figures(samples, first_time, last_time)
            results[mode]["threadsMsFirst"] = thread_span_figures(samples, first_time, first_time + SPAN_SECONDS)
            results[mode]["threadsMsLast"] = thread_span_figures(samples, last_time - SPAN_SECONDS, last_time)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(results, stream, indent=2)


if __name__ == "__main__":
    main()
