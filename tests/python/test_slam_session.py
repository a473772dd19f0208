"""A replayed session with SLAM on the short synthetic stereo walk, with the engine's own parts:
key frames along the walk close to ground truth, outputs as accurate as the filter's alone, and the
map saved at shutdown with its point cloud (read back by Open3D) and its key-frame list."""

import dataclasses
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import RECORDINGS  # noqa: E402
from synthetic import acceptance, evaluate  # noqa: E402


MAP_EVENTS = re.compile(r"lines? skipped, (\d+) loop closures? applied, (\d+) refused, (\d+) relocalisations?, in ")


def map_events(metrics):
    """The summary line's loop closures applied and refused and relocalisations."""
    found = MAP_EVENTS.search(metrics["replaySummary"])
    assert found, metrics["replaySummary"]
    return tuple(int(count) for count in found.groups())


def replay_with_slam(tmp_path, config):
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    case = dataclasses.replace(acceptance.short_cases()["stereo-pinhole"], name="stereo-pinhole-slam", config=config)
    return case, acceptance.run_case(case, str(BUILD), str(RECORDINGS), str(tmp_path))


@pytest.fixture(scope="module")
def mapped(tmp_path_factory):
    """The walk replayed once with SLAM, its map saved at shutdown: (folder, case, metrics). The
    tests of the saved map and of a session over it share this replay."""
    folder = tmp_path_factory.mktemp("mapped")
    config = (f"useSlam: true\nmapSavePath: {folder}/map._\nmapJsonPath: {folder}/map.jsonl\n"
              f"mapViewPath: {folder}/views.jsonl\n")
    return (folder, *replay_with_slam(folder, config))


def test_a_slam_session_maps_the_walk_and_saves_the_map(mapped):
    folder, case, metrics = mapped
    # The outputs, now in the map's frame, stay within the filter's own limit.
    assert metrics["failures"] == []
    # A fresh map is tracked from its first key frame: nothing to relocalise.
    assert map_events(metrics)[2] == 0

    key_frames = evaluate.read_estimate(str(folder / "map.jsonl"))
    moving = case.seconds - case.still_seconds
    assert len(key_frames.time) >= moving / 0.5, "at least one key frame per half second of motion"
    assert np.all(np.diff(key_frames.time) > 0.0)
    truth = evaluate.read_ground_truth(metrics["recording"])
    matched, expected = evaluate.associate(key_frames, truth)
    assert len(matched.time) == len(key_frames.time)
    alignment = evaluate.align(matched.position, expected.position, "se3")
    errors = np.linalg.norm(alignment.apply(matched.position) - expected.position, axis=1)
    assert math.sqrt(np.mean(errors ** 2)) < 0.02, errors

    assert (folder / "map.bin").stat().st_size > 0
    pcd = folder / "map.pcd"
    declared = next(int(line.split()[1]) for line in pcd.read_text().splitlines() if line.startswith("POINTS"))
    assert declared >= 50 * len(key_frames.time)
    read = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "read_point_cloud_open3d.py"), str(pcd)],
                          capture_output=True, text=True)
    if read.returncode == 77:
        pytest.skip(read.stderr.strip())
    assert read.returncode == 0, read.stderr
    points = np.array(json.loads(read.stdout)["points"])
    assert points.shape == (declared, 3)
    assert np.all(np.isfinite(points))


def test_a_session_over_a_saved_map_relocalises_and_follows_the_map(mapped, tmp_path):
    # Saved from the walk, then loaded fixed for a replay of the very same
    # walk: its key frames carry the new session's own times.
    first, _, saved = mapped
    assert saved["failures"] == []
    assert (first / "map.bin").stat().st_size > 0

    again = tmp_path / "again"
    again.mkdir()
    _, loaded = replay_with_slam(again, f"useSlam: true\nmapLoadPath: {first}/map.bin\nfixedMap: true\n")
    # Outputs wait for the first relocalised key frame, which must come within
    # the tracking limit of the replay's own acceptance figures.
    assert loaded["failures"] == []
    # The summary tells the user the session found itself in the map; a
    # fixed map closes no loops.
    applied, refused, relocalisations = map_events(loaded)
    assert relocalisations >= 1
    assert (applied, refused) == (0, 0)

    def positions(path):
        rows = (json.loads(line) for line in pathlib.Path(path).read_text().splitlines() if line.strip())
        return {round(r["time"], 6): np.array([r["position"][k] for k in "xyz"]) for r in rows}

    mapped, relocalised = positions(saved["outputFile"]), positions(loaded["outputFile"])
    shared = sorted(set(mapped) & set(relocalised))
    assert len(shared) >= 0.9 * len(mapped), "outputs from the first key frames on"
    # In the saved map's frame, not in a fresh odometry frame of its own.
    gaps = [np.linalg.norm(mapped[t] - relocalised[t]) for t in shared]
    assert max(gaps) < 0.05, max(gaps)


def test_the_map_views_show_the_map_slam_keeps(mapped):
    folder, _, _ = mapped
    views = [json.loads(line) for line in (folder / "views.jsonl").read_text().splitlines()]
    assert len(views) >= 10, "a view per SLAM step"
    assert all(view["side"] == 1 for view in views)
    # The last view holds every key frame the saved map kept (shutdown may cull a few more).
    last = {round(k["time"], 6) for k in views[-1]["keyFrames"] if k["id"] >= 0}
    saved = evaluate.read_estimate(str(folder / "map.jsonl"))
    assert all(round(t, 6) in last for t in saved.time)
    assert len(last) <= len(saved.time) + 5
    assert len(views[-1].get("mapPoints", [])) > 0


def test_outputs_over_a_saved_map_follow_it_without_steps(mapped, tmp_path):
    # With the consumer IMU's keys the filter weighs its own tracks at the
    # tracker's pixel noise; SLAM's answers over the fixed map must not pull
    # it harder than that, or every answer steps the outputs.
    first, _, saved = mapped
    _, loaded = replay_with_slam(
        tmp_path, f"parameterSets: [consumer-imu]\nuseSlam: true\nmapLoadPath: {first}/map.bin\nfixedMap: true\n")
    truth = evaluate.read_ground_truth(saved["recording"])
    # The map's frame, tied to the truth once by the mapping session's outputs.
    matched, expected = evaluate.associate(evaluate.read_estimate(saved["outputFile"]), truth)
    to_truth = evaluate.align(matched.position, expected.position, "se3")
    outputs = evaluate.read_estimate(loaded["outputFile"])
    tracking = outputs.select([status == "TRACKING" for status in outputs.status])
    matched, expected = evaluate.associate(tracking, truth)
    assert len(matched.time) > 100
    errors = to_truth.apply(matched.position) - expected.position
    steps = np.linalg.norm(np.diff(errors, axis=0), axis=1)
    assert np.max(steps) < 0.015, (np.max(steps), matched.time[1 + np.argmax(steps)])
