"""Walks rendered through the rig of a calibration.json: the rig reads back from the file it
writes, the walk's calibration.json names its models as sessions read them, frame times carry the
rig's time shift, and the IMU, mounted turned so that camera 0 looks ahead, reads what its ground
truth says."""
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.calibration import default_cameras, default_imu_to_camera  # noqa: E402
from synthetic.camera import (ENGINE_MODEL_NAMES, CameraRig, KannalaBrandt4Camera, PinholeCamera,  # noqa: E402
                              PinholeRadtan8Camera, RigCamera)
from synthetic.generate import IMU_TO_CAMERA_ROTATION, Options, generate  # noqa: E402
from synthetic.imu import GRAVITY  # noqa: E402
from synthetic.rotation import axis_angle_matrix, quaternion_to_matrix  # noqa: E402
from synthetic.scenarios import build_trajectory  # noqa: E402

SHIFT = 0.004
SMALL = dict(scenario="walk", seconds=1.0, fps=10.0, imu_rate=200.0, still_seconds=0.4, ramp_seconds=0.4,
             supersample=1, texel_size=0.02, noiseless=True, video="png")


def calibration_rig(width=96, height=72, shift=SHIFT):
    """The calibration recordings' rig: radial-tangential 8 and Kannala-Brandt 4."""
    cameras = default_cameras(width, height)
    return CameraRig([RigCamera(c, t) for c, t in zip(cameras, default_imu_to_camera())], shift)


def write_rig(folder, document):
    path = os.path.join(folder, "rig.json")
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(document, stream)
    return path


def read_lines(path):
    with open(path, encoding="utf-8") as stream:
        return [json.loads(line) for line in stream]


def test_a_rig_reads_back_from_its_calibration_and_from_the_engine_names():
    rig = calibration_rig(640, 480)
    written = rig.calibration()
    again = CameraRig.from_calibration(written)
    again.model_names = dict(ENGINE_MODEL_NAMES)
    for_sessions = again.calibration()
    assert [c["model"] for c in for_sessions["cameras"]] == ["brown-conrady", "kannala-brandt4"]
    back = CameraRig.from_calibration(for_sessions)
    assert back.time_shift == SHIFT
    points = np.array([[0.3, -0.2, 1.0], [-0.5, 0.4, 0.8], [0.0, 0.0, 2.0]])
    for original, read in zip(rig.cameras, back.cameras):
        assert type(read.camera) is type(original.camera)
        assert read.camera.coefficients == original.camera.coefficients
        assert read.camera.intrinsics == original.camera.intrinsics
        np.testing.assert_array_equal(read.imu_to_camera, original.imu_to_camera)
        np.testing.assert_array_equal(read.camera.project(points)[0], original.camera.project(points)[0])
    for entry, original in zip(for_sessions["cameras"], written["cameras"]):
        assert {k: v for k, v in entry.items() if k != "model"} == {k: v for k, v in original.items() if k != "model"}


@pytest.mark.parametrize("coefficients, model", [((), PinholeCamera), ((-0.1, 0.01, 0.0), PinholeCamera),
                                                 ((0.1,) * 8, PinholeRadtan8Camera)])
def test_pinhole_is_read_as_sessions_read_it(coefficients, model):
    entry = {"model": "pinhole", "focalLengthX": 400.0, "focalLengthY": 400.0, "principalPointX": 320.0,
             "principalPointY": 240.0, "imageWidth": 640, "imageHeight": 480, "imuToCamera": np.eye(4).tolist()}
    if coefficients:
        entry["distortionCoefficients"] = list(coefficients)
    rig = CameraRig.from_calibration({"cameras": [entry]})
    assert type(rig.cameras[0].camera) is model and rig.time_shift == 0.0


def _camera(model="kannala-brandt4", shift=None):
    entry = {"model": model, "focalLengthX": 300.0, "focalLengthY": 300.0, "principalPointX": 48.0,
             "principalPointY": 36.0, "imageWidth": 96, "imageHeight": 72, "imuToCamera": np.eye(4).tolist(),
             "distortionCoefficients": [0.0] * 4}
    if shift is not None:
        entry["imuToCameraShiftSeconds"] = shift
    return entry


@pytest.mark.parametrize("document, message", [
    ({"cameras": []}, "no cameras"),
    ({"cameras": [_camera("eucm")]}, "camera model 'eucm'"),
    ({"cameras": [_camera(shift=0.01), _camera(shift=0.02)]}, "different time shifts"),
    ({"cameras": [dict(_camera(), imuToCamera=np.eye(3).tolist())]}, "4 x 4"),
])
def test_a_rig_that_cannot_be_rendered_is_refused(document, message):
    with pytest.raises(ValueError, match=message):
        CameraRig.from_calibration(document)


def test_generate_refuses_a_rig_it_cannot_use(tmp_path):
    for document, message in (({"cameras": [_camera(), dict(_camera(), imageWidth=64)]}, "different image sizes"),
                              ({"cameras": [{"model": "pinhole"}]}, "lacks"),
                              ("not json", "could not read the rig")):
        path = tmp_path / "rig.json"
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        with pytest.raises(ValueError, match=message):
            generate(Options(out=str(tmp_path / "walk"), rig=str(path), **SMALL))
    with pytest.raises(ValueError, match="--time-shift comes from the rig"):
        generate(Options(out=str(tmp_path / "walk"), rig=write_rig(tmp_path, calibration_rig().calibration()),
                         time_shift=0.01, **SMALL))


@pytest.fixture(scope="module")
def rig_walk(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rig-walk")
    rig = calibration_rig()
    # Camera 0 turned well off the IMU's axes, so that the mount is more than a permutation.
    rig.cameras[0].imu_to_camera[:3, :3] = axis_angle_matrix([0.3, -0.5, 0.2]) @ rig.cameras[0].imu_to_camera[:3, :3]
    generate(Options(out=str(folder / "walk"), rig=write_rig(folder, rig.calibration()), **SMALL))
    return folder / "walk", rig


def test_the_walk_is_written_with_the_rig(rig_walk):
    folder, rig = rig_walk
    with open(folder / "calibration.json", encoding="utf-8") as stream:
        cameras = json.load(stream)["cameras"]
    assert [c["model"] for c in cameras] == ["brown-conrady", "kannala-brandt4"]
    for entry, rig_camera in zip(cameras, rig.cameras):
        assert (entry["imageWidth"], entry["imageHeight"]) == (96, 72)
        assert entry["imuToCameraShiftSeconds"] == SHIFT
        np.testing.assert_array_equal(entry["imuToCamera"], rig_camera.imu_to_camera)
        assert entry["distortionCoefficients"] == list(rig_camera.camera.coefficients)
    frames = [line for line in read_lines(folder / "data.jsonl") if "frames" in line]
    assert [f["time"] for f in frames] == pytest.approx([k / 10.0 + SHIFT for k in range(len(frames))], abs=1e-12)
    assert len(frames) == 10  # the last capture's recorded time falls after the end
    assert all(len(f["frames"]) == 2 and f["frames"][0]["width"] == 96 for f in frames)
    for camera in (1, 2):
        assert len(os.listdir(folder / f"frames{camera}")) == 10


def test_camera_zero_looks_where_the_walk_camera_looks_and_the_imu_reads_its_truth(rig_walk):
    folder, rig = rig_walk
    truth = read_lines(folder / "groundtruth.jsonl")
    times = np.array([s["time"] for s in truth])
    rotations = quaternion_to_matrix([[s["orientation"][k] for k in "xyzw"] for s in truth])
    # Camera 0 in the world as the walk's own camera would be: the body's pose with the walk's axes.
    body = build_trajectory("walk", SMALL["still_seconds"], SMALL["ramp_seconds"]).sample(times)
    camera_in_world = rotations @ rig.cameras[0].imu_to_camera[:3, :3].T
    np.testing.assert_allclose(camera_in_world, body.rotation @ IMU_TO_CAMERA_ROTATION.T, atol=1e-9)
    np.testing.assert_allclose([[s["position"][k] for k in "xyz"] for s in truth], body.position, atol=1e-12)

    imu = {}
    for line in read_lines(folder / "data.jsonl"):
        if "sensor" in line:
            imu.setdefault(line["sensor"]["type"], []).append(line["sensor"]["values"])
    gyroscope, accelerometer = np.array(imu["gyroscope"]), np.array(imu["accelerometer"])
    # Standing still: the accelerometer reads minus gravity in IMU axes.
    np.testing.assert_allclose(accelerometer[0], -rotations[0].T @ GRAVITY, atol=1e-9)
    # Moving: the mean rate of two samples turns one orientation into the next.
    dt = times[1] - times[0]
    for i in range(len(times) - 1):
        step = rotations[i].T @ rotations[i + 1]
        rate = np.array([step[2, 1] - step[1, 2], step[0, 2] - step[2, 0], step[1, 0] - step[0, 1]]) / (2.0 * dt)
        np.testing.assert_allclose(rate, 0.5 * (gyroscope[i] + gyroscope[i + 1]), atol=2e-3)
    assert np.max(np.linalg.norm(gyroscope, axis=1)) > 0.05  # the check saw motion
