#!/usr/bin/python3
"""Sessions over a saved map: do they stay in it?

    /usr/bin/python3 bench/python_relocalisation.py --build build [--seeds 31,32,33] [--seconds 12] [--set "KEY: VALUE"]

Renders (once, cached under <build>/synthetic/relocalisation) a 40 s stereo walk that makes the
map, and per seed two shorter walks of the same room and path with other noise: one that starts
standing, one that starts already walking. The map recording is replayed with `useSlam` and
`mapSavePath`; each session is replayed over that map (`mapLoadPath`, `fixedMap`) with its map
views written. The map's frame is tied to the ground truth once, by the map's own key frames;
after that nothing is fitted: each committed key frame of a session and each TRACKING output is
compared with the truth in the map's frame.

Per session: key frames (median and largest distance, how many beyond 5 cm), outputs (median and
largest distance, frame-to-frame steps of the error beyond 5 cm and the largest), the first
TRACKING time and the replay's summary; then per start the median and range over the seeds.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic import evaluate  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_vio_quality as quality  # noqa: E402

COMMON = ["--width", "640", "--height", "400", "--fps", "20", "--imu-rate", "200", "--imu-grade", "consumer",
          "--image-noise", "1", "--scenario", "walk", "--stereo", "--scene-seed", "11"]
CONFIG = "parameterSets: [consumer-imu]\nuseSlam: true\n"
# Key frames of the session: ids above the map's; the pending flag marks one that was discarded.
PENDING_KEY_FRAME = 1 << 2
STARTS = {"standing": ["--still-seconds", "2"], "walking": ["--still-seconds", "0", "--ramp-seconds", "0"]}


def recording(build, name, arguments, jobs):
    return quality.recording_of(arguments, f"relocalisation-{name}", build, jobs)


def replay(build, folder, config, output):
    with open(output + ".yaml", "w", encoding="utf-8") as stream:
        stream.write(config)
    program = os.path.join(build, "src", "replay", "orvanta-replay")
    result = subprocess.run([program, folder, "--output", output, "--config", output + ".yaml"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"replay of {folder} failed: {result.stderr.strip()[-500:]}")
    return next((line for line in reversed(result.stderr.splitlines()) if " fed, " in line), "")


def session_key_frames(views, largest_map_id, imu_to_camera):
    """Time and IMU position of every key frame the session kept, as its last view shows it."""
    last = {}
    with open(views, encoding="utf-8") as stream:
        for line in stream:
            for key_frame in json.loads(line).get("keyFrames", []):
                if key_frame["id"] > largest_map_id:
                    last[key_frame["id"]] = key_frame
    kept = [k for _, k in sorted(last.items()) if not k["flags"] & PENDING_KEY_FRAME]
    times = np.array([k["time"] for k in kept])
    # The views give camera-to-world poses; the IMU's is that times IMU-to-camera.
    positions = np.array([(np.array(k["pose"]) @ imu_to_camera)[:3, 3] for k in kept]).reshape(-1, 3)
    return evaluate.Poses(times, positions, np.tile([0.0, 0.0, 0.0, 1.0], (len(kept), 1)))


def distances(estimate, truth, to_truth):
    matched, expected = evaluate.associate(estimate, truth)
    return to_truth.apply(matched.position) - expected.position


def score_session(folder, output, views, largest_map_id, to_truth):
    truth = evaluate.read_ground_truth(folder)
    with open(os.path.join(folder, "calibration.json"), encoding="utf-8") as stream:
        imu_to_camera = np.array(json.load(stream)["cameras"][0]["imuToCamera"])
    key_frames = np.linalg.norm(distances(session_key_frames(views, largest_map_id, imu_to_camera), truth, to_truth),
                                axis=1)
    estimate = evaluate.read_estimate(output)
    tracking = estimate.select([status == "TRACKING" for status in estimate.status])
    errors = distances(tracking, truth, to_truth)
    outputs = np.linalg.norm(errors, axis=1)
    steps = np.linalg.norm(np.diff(errors, axis=0), axis=1)
    return {
        "keyFrameMedian": float(np.median(key_frames)) if len(key_frames) else np.nan,
        "keyFrameMax": float(np.max(key_frames)) if len(key_frames) else np.nan,
        "keyFramesBeyond5cm": int(np.sum(key_frames > 0.05)),
        "outputMedian": float(np.median(outputs)) if len(outputs) else np.nan,
        "outputMax": float(np.max(outputs)) if len(outputs) else np.nan,
        "stepsBeyond5cm": int(np.sum(steps > 0.05)),
        "largestStep": float(np.max(steps)) if len(steps) else np.nan,
        "firstTracking": float(tracking.time[0]) if len(tracking.time) else np.nan,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seeds", default="31,32,33")
    parser.add_argument("--seconds", type=float, default=12.0, help="length of each session")
    parser.add_argument("--jobs", type=int, default=3, help="render processes")
    parser.add_argument("--set", action="append", default=[], metavar="KEY: VALUE",
                        help="a further configuration line for every session over the map (repeatable)")
    options = parser.parse_args(argv)
    build = os.path.abspath(options.build)
    outputs = os.path.join(build, "relocalisation-outputs")
    os.makedirs(outputs, exist_ok=True)

    map_folder = recording(build, "map", COMMON + ["--seconds", "40", "--seed", "11", "--still-seconds", "2"],
                           options.jobs)
    map_base = os.path.join(outputs, "map")
    print("map:", replay(build, map_folder, CONFIG + f"mapSavePath: {map_base}._\nmapJsonPath: {map_base}.jsonl\n",
                         map_base + ".outputs.jsonl"))
    map_key_frames = evaluate.read_estimate(map_base + ".jsonl")
    matched, expected = evaluate.associate(map_key_frames, evaluate.read_ground_truth(map_folder))
    to_truth = evaluate.align(matched.position, expected.position, "se3")
    map_errors = np.linalg.norm(to_truth.apply(matched.position) - expected.position, axis=1)
    print(f"map key frames: {len(map_errors)}, ATE {1000 * np.sqrt(np.mean(map_errors ** 2)):.1f} mm")
    with open(map_base + ".jsonl", encoding="utf-8") as stream:
        largest_map_id = max(json.loads(line)["id"] for line in stream if line.strip())

    fields = ["keyFrameMedian", "keyFrameMax", "keyFramesBeyond5cm", "outputMedian", "outputMax", "stepsBeyond5cm",
              "largestStep", "firstTracking"]
    results = {start: [] for start in STARTS}
    for seed in [int(s) for s in options.seeds.split(",")]:
        for start, arguments in STARTS.items():
            name = f"{start}{seed}"
            folder = recording(build, name, COMMON + ["--seconds", str(options.seconds), "--seed", str(seed),
                                                      "--supersample", "1", *arguments], options.jobs)
            base = os.path.join(outputs, name)
            summary = replay(build, folder, CONFIG + "".join(line + "\n" for line in options.set) +
                             f"mapLoadPath: {map_base}.bin\nfixedMap: true\nmapViewPath: {base}.views.jsonl\n",
                             base + ".jsonl")
            scores = score_session(folder, base + ".jsonl", base + ".views.jsonl", largest_map_id, to_truth)
            results[start].append(scores)
            print(name, " ".join(f"{field} {scores[field]:.3f}" for field in fields))
            print("   ", summary)
    for start, rows in results.items():
        print(f"== {start}: median (range) over {len(rows)} seeds")
        for field in fields:
            values = [row[field] for row in rows]
            print(f"  {field:20s} {np.median(values):.3f} ({np.min(values):.3f} to {np.max(values):.3f})")


if __name__ == "__main__":
    main()
