"""Rendered frames agree with calibration.json and the ground truth: points painted on the walls
project, through an independent implementation of the camera models, onto the spots seen in
the written PNG frames, and the depth images hold those points' depth. A rig taken from a
calibration.json (the calibration recordings' cameras) renders the same way."""
import json
import os
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.calibration import default_cameras, default_imu_to_camera  # noqa: E402
from synthetic.camera import CameraRig, RigCamera  # noqa: E402
from synthetic.generate import Options, generate  # noqa: E402
from synthetic.scene import BoxScene  # noqa: E402

BACKGROUND = 90.0
LOW = np.array([-2.0, -1.8, 0.0])
HIGH = np.array([2.2, 2.0, 2.6])


def wall_points(spacing=0.4, margin=0.25):
    points = []
    for axis in range(3):
        u, v = (axis + 1) % 3, (axis + 2) % 3
        for bound in (LOW[axis], HIGH[axis]):
            for a in np.arange(LOW[u] + margin, HIGH[u] - margin, spacing):
                for b in np.arange(LOW[v] + margin, HIGH[v] - margin, spacing):
                    point = np.zeros(3)
                    point[axis], point[u], point[v] = bound, a, b
                    points.append(point)
    return np.array(points)


def spotted_scene(points, spot_sigma):
    scene = BoxScene(LOW, HIGH, 0.004)
    scene.atlas[:] = BACKGROUND
    for point in points:
        scene.paint_blob(point, sigma_metres=spot_sigma, amplitude=150.0)
    return scene


def project(camera, point):
    """Pixel of a camera-frame point, straight from the calibration entry."""
    x, y, z = point
    k = camera.get("distortionCoefficients", [])
    if camera["model"] == "brown-conrady":  # OpenCV's rational model, coefficients in its order
        pixel, _ = cv2.projectPoints(np.array([point], dtype=float), np.zeros(3), np.zeros(3),
                                     np.array([[camera["focalLengthX"], 0.0, camera["principalPointX"]],
                                               [0.0, camera["focalLengthY"], camera["principalPointY"]],
                                               [0.0, 0.0, 1.0]]), np.array(k, dtype=float))
        return pixel.reshape(2)
    if camera["model"] == "pinhole":
        a, b = x / z, y / z
        r2 = a * a + b * b
        factor = 1.0 + sum(c * r2 ** (i + 1) for i, c in enumerate(k))
        a, b = a * factor, b * factor
    else:
        theta = np.arctan2(np.hypot(x, y), z)
        radius = theta * (1.0 + sum(c * theta ** (2 * i + 2) for i, c in enumerate(k)))
        a, b = radius * x / np.hypot(x, y), radius * y / np.hypot(x, y)
    return np.array([camera["focalLengthX"] * a + camera["principalPointX"],
                     camera["focalLengthY"] * b + camera["principalPointY"]])


def rotation_of(q):
    x, y, z, w = q["x"], q["y"], q["z"], q["w"]
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def spot_centre(image, guess, radius=6):
    cx, cy = int(round(guess[0])), int(round(guess[1]))
    patch = image[cy - radius:cy + radius + 1, cx - radius:cx + radius + 1].astype(float)
    weights = np.maximum(patch - BACKGROUND, 0.0)
    rows, columns = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    total = weights.sum()
    return np.array([cx + (weights * columns).sum() / total, cy + (weights * rows).sum() / total]), total


# Spots of about 1.5 px: large enough to locate in 8-bit grey, small enough that perspective
# hardly moves their centroid off the projected centre.
def calibration_rig_file(folder):
    """The calibration recordings' rig (radial-tangential 8 and Kannala-Brandt 4) at 256 x 192."""
    rig = CameraRig([RigCamera(c, t) for c, t in zip(default_cameras(256, 192), default_imu_to_camera())])
    path = os.path.join(folder, "rig.json")
    with open(path, "w") as stream:
        json.dump(rig.calibration(), stream)
    return path


@pytest.mark.parametrize("model, spot_sigma", [("pinhole", 0.008), ("kannala-brandt4", 0.013), ("rig", 0.013)])
def test_painted_points_project_onto_rendered_spots(tmp_path, model, spot_sigma):
    folder = str(tmp_path / model)
    points = wall_points()
    rig = calibration_rig_file(tmp_path) if model == "rig" else ""
    seconds = 0.8 if rig else 1.6  # fewer frames: the models themselves are checked above
    generate(Options(scenario="rotation", out=folder, seconds=seconds, still_seconds=0.2,
                     ramp_seconds=0.4, fps=10.0, width=320, height=200, camera_model="pinhole" if rig else model,
                     stereo=True, baseline=0.1, camera_rotation_deg=(1.0, -2.0, 0.5),
                     noiseless=True, video="png", groundtruth_lines=True, rig=rig, jobs=1),
             scene=spotted_scene(points, spot_sigma))
    with open(os.path.join(folder, "calibration.json")) as stream:
        cameras = json.load(stream)["cameras"]
    if rig:
        assert [c["model"] for c in cameras] == ["brown-conrady", "kannala-brandt4"]
    truth, frames = [], []
    with open(os.path.join(folder, "data.jsonl")) as stream:
        for line in stream:
            value = json.loads(line)
            if "groundTruth" in value:
                truth.append(value)
            elif "frames" in value:
                frames.append(value)
    assert len(truth) == len(frames) == round(seconds * 10) + 1
    checked, errors = 0, []
    for state, frame in zip(truth, frames):
        assert state["time"] == frame["time"]
        rotation = rotation_of(state["groundTruth"]["orientation"])
        position = np.array([state["groundTruth"]["position"][k] for k in "xyz"])
        for index, camera in enumerate(cameras):
            image = cv2.imread(os.path.join(folder, f"frames{index + 1}", f"{frame['number']:08d}.png"),
                               cv2.IMREAD_UNCHANGED)
            imu_to_camera = np.array(camera["imuToCamera"])
            for point in points:
                in_imu = rotation.T @ (point - position)
                in_camera = imu_to_camera[:3, :3] @ in_imu + imu_to_camera[:3, 3]
                # In front, and inside the field of view: polynomial distortion folds points
                # far outside it back into the image.
                if in_camera[2] < 0.8 or np.hypot(in_camera[0], in_camera[1]) > 1.2 * in_camera[2]:
                    continue
                pixel = project(camera, in_camera)
                if not (10 <= pixel[0] < camera["imageWidth"] - 10 and 10 <= pixel[1] < camera["imageHeight"] - 10):
                    continue
                spread = camera["focalLengthX"] * spot_sigma / np.linalg.norm(in_camera)
                if spread < 0.8:
                    continue  # too small to locate to a tenth of a pixel in 8-bit grey
                centre, mass = spot_centre(image, pixel, radius=int(np.clip(np.ceil(4 * spread), 4, 10)))
                assert mass > 50.0, f"no spot where {point} projects: {in_camera} {pixel}"
                errors.append(np.linalg.norm(centre - pixel))
                checked += 1
    assert checked > (50 if rig else 100)
    assert max(errors) < 0.1


def camera_to_world(state, camera):
    """The 4x4 camera-to-world pose of a calibration entry at a groundTruth line's IMU pose."""
    imu_to_world = np.eye(4)
    imu_to_world[:3, :3] = rotation_of(state["groundTruth"]["orientation"])
    imu_to_world[:3, 3] = [state["groundTruth"]["position"][k] for k in "xyz"]
    return imu_to_world @ np.linalg.inv(np.array(camera["imuToCamera"]))


def box_depth(pose, camera, pixel):
    """Z-depth of the wall of the box [LOW, HIGH] seen through a pixel of an undistorted pinhole
    camera: the nearest wall ahead along the ray, whose z component is 1."""
    ray = np.array([(pixel[0] - camera["principalPointX"]) / camera["focalLengthX"],
                    (pixel[1] - camera["principalPointY"]) / camera["focalLengthY"], 1.0])
    direction = pose[:3, :3] @ ray
    origin = pose[:3, 3]
    ahead = [((HIGH if d > 0 else LOW)[i] - origin[i]) / d for i, d in enumerate(direction) if d != 0.0]
    return min(a for a in ahead if a > 0.0)


@pytest.mark.parametrize("model, distortion", [("pinhole", False), ("pinhole", True), ("kannala-brandt4", True)])
def test_depth_images_hold_the_z_depth_of_what_the_first_camera_sees(tmp_path, model, distortion):
    folder = str(tmp_path / model)
    points = wall_points()
    generate(Options(scenario="rotation", out=folder, seconds=0.8, still_seconds=0.2, ramp_seconds=0.4,
                     fps=10.0, width=320, height=200, camera_model=model, no_distortion=not distortion,
                     stereo=True, baseline=0.1, camera_rotation_deg=(1.0, -2.0, 0.5), noiseless=True,
                     video="png", depth=True, groundtruth_lines=True, jobs=1),
             scene=spotted_scene(points, 0.008))
    with open(os.path.join(folder, "calibration.json")) as stream:
        camera = json.load(stream)["cameras"][0]
    with open(os.path.join(folder, "data.jsonl")) as stream:
        lines = [json.loads(line) for line in stream]
    truth = [value for value in lines if "groundTruth" in value]
    numbers = [value["number"] for value in lines if "frames" in value]
    assert len(truth) == len(numbers) == 9
    assert sorted(os.listdir(os.path.join(folder, "depth"))) == [f"{n:08d}.png" for n in numbers]
    spots = 0
    for state, number in zip(truth, numbers):
        depth = cv2.imread(os.path.join(folder, "depth", f"{number:08d}.png"), cv2.IMREAD_UNCHANGED)
        image = cv2.imread(os.path.join(folder, "frames1", f"{number:08d}.png"), cv2.IMREAD_UNCHANGED)
        assert depth.dtype == np.uint16 and depth.shape == image.shape
        pose = camera_to_world(state, camera)
        world_to_camera = np.linalg.inv(pose)
        # Painted spots: where the grey image shows one, the depth image gives its depth, the
        # z coordinate (not the distance) of the painted point, to the millimetre plus what
        # the depth changes over the half pixel between the spot and the pixel centre.
        for point in points:
            in_camera = world_to_camera[:3, :3] @ point + world_to_camera[:3, 3]
            if in_camera[2] < 0.8 or np.hypot(in_camera[0], in_camera[1]) > 1.2 * in_camera[2]:
                continue
            pixel = project(camera, in_camera)
            column, row = int(round(pixel[0])), int(round(pixel[1]))
            if not (2 <= column < camera["imageWidth"] - 2 and 2 <= row < camera["imageHeight"] - 2):
                continue
            assert image[row, column] > BACKGROUND + 20, f"no spot where {point} projects"
            patch = depth[row - 1:row + 2, column - 1:column + 2].astype(float)
            slope = abs(patch[1, 2] - patch[1, 0]) / 2.0 + abs(patch[2, 1] - patch[0, 1]) / 2.0
            assert abs(depth[row, column] - 1000.0 * in_camera[2]) <= 1.0 + 0.75 * slope
            spots += 1
        if not distortion:
            # Pixels all over the image against the box's analytic depth.
            for row in range(0, camera["imageHeight"], 23):
                for column in range(0, camera["imageWidth"], 29):
                    expected = 1000.0 * box_depth(pose, camera, (column, row))
                    assert abs(float(depth[row, column]) - expected) <= 0.5 + 1e-6
    assert spots > 40
