"""Synthetic calibration recordings: the IMU follows the trajectory, calibration.json projects the
target corners where the ground truth says, the rendered images put the corners there, and the
folder holds what the calibration tool reads."""
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.calibration import (CalibrationOptions, RayMapRenderer, generate_calibration,  # noqa: E402
                                   sweep_trajectory, IMU_RATE)
from synthetic.calibration_target import AprilGrid, CircleGrid, tag36h11  # noqa: E402
from synthetic.camera import CAMERA_MODELS, Intrinsics, PinholeCamera  # noqa: E402
from synthetic.imu import ImuNoise, simulate_imu  # noqa: E402
from synthetic.rotation import axis_angle_matrix, quaternion_to_matrix, rigid_transform  # noqa: E402

SMALL = dict(frames=4, width=320, height=240, fps=5.0)


@pytest.fixture(scope="module")
def aprilgrid_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("aprilgrid")
    options = CalibrationOptions(target="aprilgrid", time_offset=0.012, mocap_rate=20.0, frames=4, width=240,
                                 height=180, fps=5.0, supersampling=1,
                                 imu_noise=ImuNoise(gyroscope_bias=(0.01, -0.02, 0.03),
                                                    accelerometer_bias=(0.1, 0.2, -0.3)))
    generate_calibration(options, str(folder))
    return folder, options


@pytest.fixture(scope="module")
def checkerboard_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("checkerboard")
    generate_calibration(CalibrationOptions(target="checkerboard", cameras=1, **SMALL), str(folder))
    return folder


def read_json(path):
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


def decoded_frames(path, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width)


def test_tag_codes_come_from_the_installed_library_with_a_two_bit_border():
    family = tag36h11(2)
    assert len(family.codes) == 587
    assert family.cells == 10
    assert min(family.bit_x) == 2 and max(family.bit_x) == 7
    assert len(set(family.codes)) == 587
    grid = AprilGrid()
    assert grid.cells.shape == (36, 10, 10)
    assert np.all(grid.cells[:, :2, :] == 0) and np.all(grid.cells[:, :, 8:] == 0)  # black border


class _TiltedEdge:
    """Bright above the line v = V0 + SLOPE u of a frontal pinhole image (focal 1, principal
    point 0, target one metre away: plane metres are pixels)."""
    V0, SLOPE = 5.3, np.tan(np.radians(3.0))

    def brightness(self, x, y):
        return np.where(y < self.V0 + self.SLOPE * x, 1.0, 0.0)


def _exact_edge_coverage(width, height):
    """Bright fraction of every pixel (centres at integers), integrated over 1000 columns."""
    u = np.arange(width)[:, None] - 0.5 + (np.arange(1000) + 0.5) / 1000
    edge = _TiltedEdge.V0 + _TiltedEdge.SLOPE * u
    v = np.arange(height)[:, None, None]
    return np.clip(edge[None] - (v - 0.5), 0.0, 1.0).mean(axis=-1)


@pytest.mark.parametrize("refinement, largest_error", [(4, 1 / 30), (1, None)])
def test_edge_pixels_hold_the_area_the_target_covers(refinement, largest_error):
    camera = PinholeCamera(Intrinsics(1.0, 1.0, 0.0, 0.0, 40, 12))
    image = RayMapRenderer(camera, _TiltedEdge(), 4, refinement).render(rigid_transform(np.eye(3), [0, 0, 1]))
    error = np.abs((image - 20.0) / 210.0 - _exact_edge_coverage(40, 12))
    if largest_error is None:
        # 4 x 4 samples alone give a near-horizontal edge four levels: an eighth of a pixel off
        assert error.max() > 0.09
    else:
        assert error.max() < largest_error


@pytest.mark.parametrize("crossing_squares", [False, True])
def test_target_brightness_lookups_match_the_plain_definitions(crossing_squares):
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-0.05, 0.45, 200_000), rng.uniform(-0.05, 0.45, 200_000)
    grid = AprilGrid(crossing_squares=crossing_squares)
    raster, grid._raster = grid._raster, None
    plain = grid.brightness(x, y)
    grid._raster = raster
    np.testing.assert_array_equal(grid.brightness(x, y), plain)
    circles = CircleGrid()
    dark = np.zeros_like(x, dtype=bool)
    for cx, cy, _ in circles.corners():
        dark |= (x - cx) ** 2 + (y - cy) ** 2 < (circles.distance / 4) ** 2
    np.testing.assert_array_equal(circles.brightness(x, y), np.where(dark, 0.0, 1.0))


def test_a_printed_aprilgrid_has_a_black_square_at_every_gap_crossing():
    grid = AprilGrid(crossing_squares=True)
    gap = grid.tag_size * grid.tag_spacing
    step = grid.tag_size + gap
    # 7 x 7 crossings of a 6 x 6 grid, the outer ones included
    lines = np.arange(7) * step - gap / 2
    x, y = [a.ravel() for a in np.meshgrid(lines, lines)]
    assert np.all(grid.brightness(x, y) == 0.0)
    # Each square touches the tag corners diagonally: the gaps beside it stay white.
    for dx, dy in ((gap, 0.0), (0.0, gap), (-gap, 0.0), (0.0, -gap)):
        inner = (x + dx > -gap) & (x + dx < 6 * step - gap) & (y + dy > -gap) & (y + dy < 6 * step - gap)
        assert np.all(grid.brightness((x + dx)[inner], (y + dy)[inner]) == 1.0)
    assert np.all(AprilGrid().brightness(x, y) == 1.0)


def test_imu_integrated_from_the_true_state_follows_the_trajectory():
    trajectory = sweep_trajectory(np.array([0.2, 0.2, 0.0]))
    rate = 1000.0
    imu = simulate_imu(trajectory, rate, 2.0, ImuNoise(), np.random.default_rng(0))
    truth = imu.truth
    rotation, position, velocity = truth.rotation[0], truth.position[0].copy(), truth.velocity[0].copy()
    gravity = np.array([0.0, 0.0, -9.81])
    dt = 1.0 / rate
    for i in range(len(imu.time) - 1):
        omega = 0.5 * (imu.gyroscope[i] + imu.gyroscope[i + 1])
        next_rotation = rotation @ axis_angle_matrix(omega * dt)
        acceleration = 0.5 * (rotation @ imu.accelerometer[i] + next_rotation @ imu.accelerometer[i + 1]) + gravity
        position = position + velocity * dt + 0.5 * acceleration * dt * dt
        velocity = velocity + acceleration * dt
        rotation = next_rotation
    assert np.linalg.norm(position - truth.position[-1]) < 2e-3
    assert np.linalg.norm(velocity - truth.velocity[-1]) < 2e-3
    error = rotation.T @ truth.rotation[-1]
    assert np.arccos(np.clip((np.trace(error) - 1) / 2, -1, 1)) < 1e-3


def camera_from_json(entry):
    model = CAMERA_MODELS[entry["model"]]
    intrinsics = Intrinsics(entry["focalLengthX"], entry["focalLengthY"], entry["principalPointX"],
                            entry["principalPointY"], entry["imageWidth"], entry["imageHeight"])
    return model(intrinsics, entry.get("distortionCoefficients", ()))


def test_calibration_json_projects_the_corners_where_the_truth_has_them(aprilgrid_folder):
    folder, _ = aprilgrid_folder
    calibration = read_json(folder / "calibration.json")
    truth = read_json(folder / "calibration_truth.json")
    assert [c["model"] for c in calibration["cameras"]] == ["pinhole-radtan8", "kannala-brandt4"]
    corners = np.hstack([AprilGrid().corners(), np.ones((144, 1))])
    checked = 0
    for index, entry in enumerate(calibration["cameras"]):
        camera = camera_from_json(entry)
        imu_to_camera = np.array(entry["imuToCamera"])
        np.testing.assert_allclose(imu_to_camera, truth["cameras"][index]["imuToCamera"], atol=1e-15)
        assert entry["imuToCameraShiftSeconds"] == pytest.approx(0.012)
        for frame in truth["frames"]:
            target_to_camera = np.array(frame["targetToCamera"][index])
            pixels, valid = camera.project((corners @ target_to_camera.T)[:, :3])
            for pixel, ok, expected in zip(pixels, valid, frame["corners"][index]):
                if expected is None:
                    assert not ok
                    continue
                assert np.linalg.norm(pixel - expected) < 0.01
                checked += 1
    assert checked == 2 * 4 * 144


def test_recording_folder_holds_frames_imu_and_named_motion_capture_poses(aprilgrid_folder):
    folder, options = aprilgrid_folder
    truth = read_json(folder / "calibration_truth.json")
    lines = [json.loads(line) for line in open(folder / "data.jsonl", encoding="utf-8")]
    assert "version" in lines[0]
    frames = [line for line in lines if "frames" in line]
    assert [f["time"] for f in frames] == pytest.approx([f["recordedTime"] for f in truth["frames"]])
    assert [f["time"] - 0.012 for f in frames] == pytest.approx([f["captureTime"] for f in truth["frames"]])
    assert all([e["cameraInd"] for e in f["frames"]] == [0, 1] for f in frames)
    gyroscope = [line for line in lines if line.get("sensor", {}).get("type") == "gyroscope"]
    accelerometer = [line for line in lines if line.get("sensor", {}).get("type") == "accelerometer"]
    assert len(gyroscope) == len(accelerometer) == int(round(truth["frames"][-1]["captureTime"] * IMU_RATE + 0.5 * IMU_RATE)) + 1
    poses = [line for line in lines if "pose" in line]
    assert poses and all(p["pose"]["name"] == "mocap" for p in poses)

    # A pose is the marker in the motion-capture frame: mocap <- world <- IMU <- marker.
    trajectory = sweep_trajectory(AprilGrid().centre())
    pose = poses[7]
    state = trajectory.sample([pose["time"]])
    expected = (np.array(truth["mocapToWorld"]) @ rigid_transform(state.rotation[0], state.position[0])
                @ np.array(truth["markerToImu"]))
    p, q = pose["pose"]["position"], pose["pose"]["orientation"]
    np.testing.assert_allclose([p["x"], p["y"], p["z"]], expected[:3, 3], atol=1e-12)
    np.testing.assert_allclose(quaternion_to_matrix([q["x"], q["y"], q["z"], q["w"]]), expected[:3, :3], atol=1e-12)

    for name in ("data.mkv", "data2.mkv"):
        assert decoded_frames(folder / name, 240, 180).shape[0] == 4


def test_imu_lines_read_the_body_rate_and_the_specific_force_against_the_truth_gravity(aprilgrid_folder,
                                                                                      checkerboard_folder):
    folder, _ = aprilgrid_folder
    truth = read_json(folder / "calibration_truth.json")
    np.testing.assert_allclose(truth["gravity"], [0.0, 0.0, -9.81])
    # The checkerboard lies upside down in the world: gravity points along its z axis.
    np.testing.assert_allclose(read_json(checkerboard_folder / "calibration_truth.json")["gravity"], [0.0, 0.0, 9.81],
                               atol=1e-15)
    lines = [json.loads(line) for line in open(folder / "data.jsonl", encoding="utf-8")]
    samples = {kind: [(line["time"], line["sensor"]["values"]) for line in lines
                      if line.get("sensor", {}).get("type") == kind][::37]
               for kind in ("gyroscope", "accelerometer")}
    trajectory = sweep_trajectory(AprilGrid().centre())
    world_from_target = np.array(truth["targetToWorld"])[:3, :3]
    for time, values in samples["accelerometer"]:
        state = trajectory.sample([time])
        force = state.rotation[0].T @ (state.acceleration[0] - world_from_target @ truth["gravity"])
        np.testing.assert_allclose(values, force + truth["accelerometerBias"], atol=1e-12)
    for time, values in samples["gyroscope"]:
        rate = trajectory.sample([time]).angular_velocity[0]
        np.testing.assert_allclose(values, rate + truth["gyroscopeBias"], atol=1e-12)
    assert truth["imuNoise"]["accelerometerNoiseDensity"] == 0.0


def test_rendered_checkerboard_corners_lie_on_their_true_projections(checkerboard_folder):
    truth = read_json(checkerboard_folder / "calibration_truth.json")
    images = decoded_frames(checkerboard_folder / "data.mkv", 320, 240)
    errors = []
    for image, frame in zip(images, truth["frames"]):
        expected = frame["corners"][0]
        if any(e is None or not (8 < e[0] < 312 and 8 < e[1] < 232) for e in expected):
            continue
        points = np.array(expected, dtype=np.float32).reshape(-1, 1, 2)
        # Start a pixel off and let the refinement find the crossing the renderer drew.
        start = points + np.float32([0.6, -0.4])
        refined = cv2.cornerSubPix(image, start, (3, 3), (-1, -1),
                                   (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_MAX_ITER, 100, 1e-4))
        errors.append(np.linalg.norm(refined - points, axis=-1).ravel())
    assert errors, "no frame shows the whole board"
    errors = np.concatenate(errors)
    assert np.sqrt(np.mean(errors ** 2)) < 0.05
    assert errors.max() < 0.15


def test_opencv_numbers_the_rendered_checkerboard_as_its_truth(checkerboard_folder):
    truth = read_json(checkerboard_folder / "calibration_truth.json")
    images = decoded_frames(checkerboard_folder / "data.mkv", 320, 240)
    found = 0
    for image, frame in zip(images, truth["frames"]):
        flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE
        ok, corners = cv2.findChessboardCorners(image, (8, 5), flags=flags)
        if not ok:
            continue
        found += 1
        # unrefined corners: within a pixel of the truth of their own index, not of a half-turned board's
        assert np.abs(corners.reshape(-1, 2) - np.array(frame["corners"][0])).max() < 1.0
    assert found


def test_a_single_video_holds_camera_zero_only(tmp_path):
    video = tmp_path / "calibration.mkv"
    generate_calibration(CalibrationOptions(target="circlegrid", cameras=1, frames=3, width=160, height=120,
                                            supersampling=1),
                         None, str(video))
    assert decoded_frames(video, 160, 120).shape[0] == 3
    assert not (tmp_path / "data.jsonl").exists()
    assert len(read_json(tmp_path / "calibration_truth.json")["frames"]) == 3
