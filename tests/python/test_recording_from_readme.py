"""A recording folder written from the README's description alone (data.jsonl
line kinds, calibration.json, PNG frame folders), without the synthetic tools'
writers, replays into an accurate trajectory. Only the simulation (trajectory,
IMU, textured scene, ray-cast camera) comes from tools/synthetic; every byte of
the folder is written here, as the README says."""

import json
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from synthetic.camera import Intrinsics, PinholeCamera  # noqa: E402
from synthetic.imu import ImuNoise, simulate_imu  # noqa: E402
from synthetic.render import Renderer  # noqa: E402
from synthetic.scenarios import build_trajectory, default_scene  # noqa: E402
from synthetic.scene import build_scene  # noqa: E402

PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"
SECONDS = 5.0
IMU_RATE = 200.0
FPS = 20.0
WIDTH, HEIGHT = 320, 200
FOCAL = 210.0
BASELINE = 0.08
# IMU x forward, y left, z up; the camera looks forward: x right, y down, z ahead.
IMU_TO_CAMERA_ROTATION = np.array([[0.0, -1.0, 0.0], [0.0, 0.0, -1.0], [1.0, 0.0, 0.0]])
CAMERA_CENTRES = [np.array([0.05, 0.03, 0.01]), np.array([0.05, 0.03 - BASELINE, 0.01])]


def imu_to_camera(centre):
    transform = np.eye(4)
    transform[:3, :3] = IMU_TO_CAMERA_ROTATION
    transform[:3, 3] = -IMU_TO_CAMERA_ROTATION @ centre
    return transform


def write_recording(folder):
    rng = np.random.default_rng(5)
    trajectory = build_trajectory("walk", 2.0, 1.5)
    scene = build_scene(default_scene("walk"), rng)
    imu = simulate_imu(trajectory, IMU_RATE, SECONDS, ImuNoise(), rng)
    intrinsics = Intrinsics(FOCAL, FOCAL, (WIDTH - 1) / 2, (HEIGHT - 1) / 2, WIDTH, HEIGHT)
    renderer = Renderer(PinholeCamera(intrinsics), supersample=1)
    frame_times = np.arange(int(SECONDS * FPS) + 1) / FPS
    truth = trajectory.sample(frame_times)

    # calibration.json: one entry per camera, imuToCamera takes IMU points into the camera.
    cameras = [{"model": "pinhole", "imageWidth": WIDTH, "imageHeight": HEIGHT,
                "focalLengthX": FOCAL, "focalLengthY": FOCAL,
                "principalPointX": intrinsics.principal_x, "principalPointY": intrinsics.principal_y,
                "imuToCamera": imu_to_camera(c).tolist()} for c in CAMERA_CENTRES]
    (folder / "calibration.json").write_text(json.dumps({"cameras": cameras}))

    # Frame n of camera k: frames<k+1>/<n, eight digits>.png.
    for k, centre in enumerate(CAMERA_CENTRES):
        images = folder / f"frames{k + 1}"
        images.mkdir()
        camera_to_imu = np.linalg.inv(imu_to_camera(centre))
        for n, (rotation, position) in enumerate(zip(truth.rotation, truth.position)):
            imu_to_world = np.eye(4)
            imu_to_world[:3, :3] = rotation
            imu_to_world[:3, 3] = position
            # A grey level of noise, as a real camera has: identical images while
            # standing still would be skipped as repeated frames.
            image = renderer.render(scene, imu_to_world @ camera_to_imu, 1.0, rng)
            assert cv2.imwrite(str(images / f"{n:08d}.png"), image)

    # data.jsonl: a header, then every sample in time order; gyroscope first.
    lines = [{"version": "1.0.0"}]
    events = [(t, 0, i) for i, t in enumerate(imu.time)] + [(t, 1, n) for n, t in enumerate(frame_times)]
    for time, kind, index in sorted(events):
        if kind == 0:
            lines.append({"time": time, "sensor": {"type": "gyroscope", "values": imu.gyroscope[index].tolist()}})
            lines.append({"time": time, "sensor": {"type": "accelerometer",
                                                   "values": imu.accelerometer[index].tolist()}})
        else:
            lines.append({"time": time, "number": index,
                          "frames": [{"cameraInd": k, "width": WIDTH, "height": HEIGHT, "colorFormat": "gray"}
                                     for k in range(len(CAMERA_CENTRES))]})
    (folder / "data.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
    return frame_times, truth.position


def test_a_recording_written_from_the_readme_replays_accurately(tmp_path):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    folder = tmp_path / "recording"
    folder.mkdir()
    times, positions = write_recording(folder)
    outputs = tmp_path / "outputs.jsonl"
    result = subprocess.run([str(PROGRAM), str(folder), "--output", str(outputs)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "0 lines skipped" in result.stderr + result.stdout

    estimate = {}
    for line in outputs.read_text().splitlines():
        output = json.loads(line)
        estimate[round(output["time"] * FPS)] = np.array([output["position"][axis] for axis in "xyz"])
    assert len(estimate) >= 0.9 * len(times)
    # The world frames differ by a turn about gravity and a shift: compare
    # distances travelled from the first output, which both agree on.
    first = min(estimate)
    errors = []
    for n, position in estimate.items():
        travelled_true = np.linalg.norm(positions[n] - positions[first])
        travelled_estimate = np.linalg.norm(position - estimate[first])
        errors.append(abs(travelled_true - travelled_estimate))
    assert np.linalg.norm(positions[-1] - positions[first]) > 1.0, "the walk must go somewhere"
    assert max(errors) < 0.05
