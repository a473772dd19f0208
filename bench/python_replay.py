#!/usr/bin/python3
"""Cost of replaying from Python, measured against the native replay in the
same run.

1. A synthetic recording (or the folder given) replayed unpaced by the native
   program orvanta-replay and by the Python Replay class with a callback that
   reads each output's pose and covariances as numpy arrays: the ratio of the
   two wall times (goal: at most 1.05).
2. The cost per output of delivering it to a Python callback and reading those
   arrays, from a scripted replay of the test helper module whose lines cost
   nothing: microseconds per output, with and without the extended callback
   (which is the only path that copies frame images).

    ORVANTA_BUILD_DIR=build /usr/bin/python3 bench/python_replay.py [RECORDING]
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", SOURCE / "build")).resolve()
sys.path.insert(0, str(BUILD / "wrappers" / "oak" / "python"))

import orvanta_native  # noqa: E402
import orvanta_native_testing  # noqa: E402


def read_arrays(out):
    out.pose.asMatrix()
    out.positionCovariance
    out.velocityCovariance


def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def native_replay(folder):
    program = BUILD / "src" / "replay" / "orvanta-replay"
    result = subprocess.run([str(program), str(folder), "--speed", "-1"], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip().splitlines()[-1])


def python_replay(folder):
    outputs = [0]

    def callback(out):
        outputs[0] += 1
        read_arrays(out)

    replay = orvanta_native.Replay(str(folder))
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(callback)
    replay.runReplay()
    replay.close()
    return outputs[0]


def scripted(lines, callback, extended):
    replay, state = orvanta_native_testing.scriptedReplay(lines=lines, cameras=2)
    if callback:
        replay.setOutputCallback(read_arrays)
    if extended:
        replay.setExtendedOutputCallback(lambda out, frames: None)
    replay.runReplay()
    return state.outputsDelivered


def main():
    lines = 20000
    base, _ = best_of(5, lambda: scripted(lines, False, False))
    with_callback, _ = best_of(5, lambda: scripted(lines, True, False))
    with_frames, _ = best_of(5, lambda: scripted(lines, True, True))
    print(f"per output: callback reading pose and covariance arrays {1e6 * (with_callback - base) / lines:.2f} us, "
          f"plus an extended callback with two frames {1e6 * (with_frames - base) / lines:.2f} us "
          f"(scripted replay without callbacks: {1e6 * base / lines:.2f} us per line)")

    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(scratch) / "walk"
        if len(sys.argv) <= 1:
            subprocess.run([sys.executable, str(SOURCE / "tools" / "synthetic" / "generate.py"), "--scenario", "walk",
                            "--seconds", "8", "--video", "png", "--out", str(folder), "--quiet"], check=True)
        native_seconds, _ = best_of(3, lambda: native_replay(folder))
        python_seconds, outputs = best_of(3, lambda: python_replay(folder))
        print(f"whole replay of {folder.name}: native {native_seconds:.3f} s, Python {python_seconds:.3f} s "
              f"({outputs} outputs), ratio {python_seconds / native_seconds:.3f}")


if __name__ == "__main__":
    main()
