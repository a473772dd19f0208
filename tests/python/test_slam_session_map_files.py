"""A SLAM session on the short synthetic stereo walk, replayed from Python with a mapper callback:
the mapping outputs against the map it saves (map.bin, map.pcd and the key-frame list), the saved
map loaded and saved again, and a second session over the same walk with other noise that
relocalises in the saved map, judged against ground truth."""

import dataclasses
import json
import math
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import MODULE_DIR, RECORDINGS, ROOT
from map_file_reader import read_map_file
from python_module_support import import_native
from synthetic import acceptance, evaluate
from synthetic.rotation import quaternion_to_matrix

# The walk of the filter's acceptance case (its recording is shared), and the
# same walk through the same room with other image and IMU noise, whose
# cameras see only 4.4 s to 5.5 s: a session over it starts while walking,
# far from where the first one started, so that only relocalisation puts its
# key frames into the saved map's frame.
WALK = acceptance.short_cases()["stereo-pinhole"]
OTHER_NOISE = dataclasses.replace(WALK, name="stereo-pinhole-other-noise", seed=WALK.seed + 1, seconds=5.5,
                                  extra=["--scene-seed", str(WALK.seed), "--frame-gap", "0", "4.4"])


@dataclasses.dataclass
class Session:
    recording: pathlib.Path
    folder: pathlib.Path
    # One entry per mapping output, in the order delivered: (finalMap, {id: (time, camera-to-map 4 x 4)},
    # map point count, updatedKeyFrames).
    outputs: list


def replay(case, folder, configuration, start_time=None):
    """Replays the case's recording (from `start_time` on) with SLAM on and a mapper callback that
    keeps what each output says (no engine objects are kept)."""
    native, _ = import_native()
    recording = pathlib.Path(acceptance.recording_for(case, str(RECORDINGS)))
    outputs = []

    def on_mapping_output(output):
        key_frames = {}
        for key_frame_id, key_frame in output.map.keyFrames.items():
            pose = key_frame.frameSet.primaryFrame.cameraPose
            key_frames[key_frame_id] = (pose.pose.time, np.array(pose.getCameraToWorldMatrix()))
        outputs.append((output.finalMap, key_frames, len(output.map.mapPoints), list(output.updatedKeyFrames)))

    session = native.Replay(str(recording), mapperCallback=on_mapping_output,
                            configuration={"useSlam": True, **configuration}, startTime=start_time)
    session.setPlaybackSpeed(-1.0)
    session.runReplay()
    session.close()
    return Session(recording, folder, outputs)


@pytest.fixture(scope="module")
def first(tmp_path_factory):
    folder = tmp_path_factory.mktemp("first")
    return replay(WALK, folder, {"mapSavePath": f"{folder}/map._", "mapJsonPath": f"{folder}/map.jsonl"})


@pytest.fixture(scope="module")
def testing():
    import_native()
    if not list(MODULE_DIR.glob("orvanta_native_mapping_testing.*so")):
        pytest.skip(f"orvanta_native_mapping_testing is not built in {MODULE_DIR}")
    import orvanta_native_mapping_testing
    return orvanta_native_mapping_testing


def imu_to_camera(recording):
    calibration = json.loads((recording / "calibration.json").read_text())
    return np.array(calibration["cameras"][0]["imuToCamera"], dtype=float)


def imu_poses(camera_poses, recording):
    """IMU-to-map poses of camera-to-map poses of the first camera."""
    to_camera = imu_to_camera(recording)
    return [pose @ to_camera for pose in camera_poses]


def truth_at(recording, times):
    truth = evaluate.read_ground_truth(str(recording))
    estimate = evaluate.Poses(np.asarray(times), np.zeros((len(times), 3)), np.tile([0, 0, 0, 1.0], (len(times), 1)))
    matched, expected = evaluate.associate(estimate, truth)
    assert len(matched.time) == len(times), "every time inside the ground truth"
    return expected.position, quaternion_to_matrix(expected.orientation)


def rotation_degrees(a, b):
    cosine = (np.trace(a.T @ b) - 1.0) / 2.0
    return math.degrees(math.acos(min(1.0, max(-1.0, cosine))))


def test_mapping_outputs_arrive_in_order_and_the_final_one_is_the_saved_map(first):
    assert len(first.outputs) > 2
    finals = [final for final, _, _, _ in first.outputs]
    assert finals == [False] * (len(finals) - 1) + [True]
    # While the session runs, each output holds the newest key frame so far.
    newest = [max(key_frames) for _, key_frames, _, _ in first.outputs[:-1]]
    assert newest == sorted(newest) and newest[-1] > newest[0]
    times = {}
    for _, key_frames, _, _ in first.outputs:
        ordered = [key_frames[i][0] for i in sorted(key_frames)]
        assert ordered == sorted(ordered) and len(set(ordered)) == len(ordered)
        for key_frame_id, (time, _) in key_frames.items():
            assert times.setdefault(key_frame_id, time) == time
    # The newest key frames dropped at shutdown are announced in the final one.
    _, before, _, _ = first.outputs[-2]
    _, final, map_points, updated = first.outputs[-1]
    dropped = set(before) - set(final)
    assert all(key_frame_id > max(final) for key_frame_id in dropped)
    assert dropped <= set(updated)

    saved = read_map_file(first.folder / "map.bin")
    assert list(final) == list(saved.key_frames)
    assert map_points == len(saved.map_points)
    for key_frame_id, key_frame in saved.key_frames.items():
        time, pose = final[key_frame_id]
        assert time == key_frame.time
        np.testing.assert_allclose(pose, key_frame.pose, rtol=0, atol=1e-9, err_msg=f"key frame {key_frame_id}")


def test_the_saved_map_loads_and_saved_again_loads_back_equal(first, testing, tmp_path):
    saved = read_map_file(first.folder / "map.bin")
    assert len(saved.key_frames) >= 10 and len(saved.map_points) >= 500
    again = tmp_path / "again.bin"
    testing.resaveMap(str(first.folder / "map.bin"), str(again))
    resaved = read_map_file(again)
    assert resaved.version == saved.version
    assert [label for label, _ in resaved.values] == [label for label, _ in saved.values]
    # Loading moves camera ids below 1000000 up by 1000000.
    shifted = {camera: camera + 1000000 if camera < 1000000 else camera for camera in saved.camera_ids}
    assert resaved.camera_ids == [shifted[c] for c in saved.camera_ids]
    for index, ((label, want), (_, got)) in enumerate(zip(saved.values, resaved.values)):
        what = f"value {index} ({label})"
        if label in ("camera id", "measurement camera id"):
            assert got == shifted[want], what
        elif isinstance(want, np.ndarray):
            # Translations and the bottom row bit for bit; rotations by way of
            # the loaded quaternion.
            assert want[:, 3].tobytes() == got[:, 3].tobytes(), what
            assert want[3, :3].tobytes() == got[3, :3].tobytes(), what
            assert np.max(np.abs(want[:3, :3] - got[:3, :3])) <= 1e-12, what
        else:
            assert want == got, what


def test_the_point_cloud_and_key_frame_exports_hold_the_saved_map(first):
    saved = read_map_file(first.folder / "map.bin")
    pcd = first.folder / "map.pcd"
    read = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "read_point_cloud_open3d.py"), str(pcd)],
                          capture_output=True, text=True)
    if read.returncode == 77:
        pytest.skip(read.stderr.strip())
    assert read.returncode == 0, read.stderr
    points = np.array(json.loads(read.stdout)["points"]).reshape(-1, 3)
    expected = np.array(list(saved.map_points.values()))
    assert points.shape == expected.shape
    # The cloud's text holds six significant digits.
    np.testing.assert_allclose(points, expected, rtol=6e-6, atol=1e-9)

    lines = [json.loads(line) for line in (first.folder / "map.jsonl").read_text().splitlines()]
    assert [line["id"] for line in lines] == list(saved.key_frames)
    assert [line["time"] for line in lines] == [k.time for k in saved.key_frames.values()]
    # Device (IMU) poses, as the outputs give them.
    for line, pose in zip(lines, imu_poses([k.pose for k in saved.key_frames.values()], first.recording)):
        position = [line["position"][axis] for axis in "xyz"]
        np.testing.assert_allclose(position, pose[:3, 3], rtol=0, atol=1e-9)


def test_a_second_session_relocalises_in_the_saved_map_and_keeps_it(first, tmp_path):
    saved = read_map_file(first.folder / "map.bin")
    # The first session's key frames against ground truth: the map's frame.
    times = [k.time for k in saved.key_frames.values()]
    positions = np.array([pose[:3, 3] for pose in imu_poses([k.pose for k in saved.key_frames.values()],
                                                             first.recording)])
    truth_positions, _ = truth_at(first.recording, times)
    to_truth = evaluate.align(positions, truth_positions, "se3")
    ate = math.sqrt(np.mean(np.sum((to_truth.apply(positions) - truth_positions) ** 2, axis=1)))
    assert ate < 0.02, ate

    loaded = tmp_path / "map.bin"
    shutil.copyfile(first.folder / "map.bin", loaded)
    # From the first frame on (the IMU samples before it are skipped).
    second = replay(OTHER_NOISE, tmp_path, {"mapLoadPath": str(loaded), "mapSavePath": str(loaded),
                                            "fixedMap": True}, start_time=0.0)
    assert second.outputs and second.outputs[-1][0]
    # Its own key frames, each at its first publication. A relocalisation
    # the next key frame does not confirm is withdrawn with that key frame,
    # which is then never published: in 1.1 s of frames that leaves two.
    first_seen = {}
    for _, key_frames, _, _ in second.outputs:
        for key_frame_id, value in key_frames.items():
            if key_frame_id not in saved.key_frames:
                first_seen.setdefault(key_frame_id, value)
    own = [first_seen[i] for i in sorted(first_seen)[:3]]
    assert len(own) >= 2, first_seen.keys()
    truth_positions, truth_rotations = truth_at(second.recording, [time for time, _ in own])
    limit = max(0.05, 2 * ate)
    errors = []
    for (time, camera_pose), pose, truth_position, truth_rotation in zip(
            own, imu_poses([p for _, p in own], second.recording), truth_positions, truth_rotations):
        position = to_truth.apply(pose[:3, 3][None, :])[0]
        errors.append((time, float(np.linalg.norm(position - truth_position)),
                       rotation_degrees(to_truth.rotation @ pose[:3, :3], truth_rotation)))
    assert any(distance <= limit and angle <= 2.0 for _, distance, angle in errors), (limit, errors)

    # Saved back to its load path: every loaded key frame where it was.
    kept = read_map_file(loaded)
    assert set(saved.key_frames) <= set(kept.key_frames)
    for key_frame_id, key_frame in saved.key_frames.items():
        np.testing.assert_allclose(kept.key_frames[key_frame_id].pose, key_frame.pose, rtol=0, atol=1e-12)
