"""The calibration tool end to end from Python on synthetic calibration recordings: what it
recovers against the recordings' ground truth. The recordings are generated once per build tree
(under <build>/synthetic/recordings, again when the generator changes); longer runs are benchmarks
(bench/python_calibration.py)."""

import argparse
import json
import os
import pathlib
import re
import sys

import numpy as np
import pytest

from conftest import RECORDINGS
from python_module_support import import_native

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from synthetic.calibration import CalibrationOptions, generate_calibration  # noqa: E402
from synthetic.imu import ImuNoise  # noqa: E402
from synthetic.rotation import rigid_difference  # noqa: E402
from synthetic import recording_cache  # noqa: E402


def recording(name, options, video=False):
    """The folder of a generated recording (or of its video), generated unless another test or
    an earlier run made it with the same options."""
    def produce(folder):
        if video:
            generate_calibration(options, None, video_file=os.path.join(folder, "calib.mkv"))
        else:
            generate_calibration(options, folder)
    key = recording_cache.cache_key({"calibration": options, "video": video})
    return pathlib.Path(recording_cache.cached_folder(str(RECORDINGS), f"calibration-{name}", key, produce))


def calibrate(argv, verbose=False):
    native, testing = import_native()
    parser = argparse.ArgumentParser()
    native.calibration.define_args(parser)
    args = native.calibration.convert_args(parser.parse_args(argv))
    testing.setCalibrationVerbose(args, verbose)
    return args, json.loads(native.calibration.run(args))


def truth_of(folder):
    with open(folder / "calibration_truth.json", encoding="utf-8") as stream:
        return json.load(stream)


def check_intrinsics(camera, truth, focal_fraction, principal_px):
    fx, fy, cx, cy = truth["intrinsics"]
    assert camera["focalLengthX"] == pytest.approx(fx, rel=focal_fraction)
    assert camera["focalLengthY"] == pytest.approx(fy, rel=focal_fraction)
    assert abs(camera["principalPointX"] - cx) < principal_px
    assert abs(camera["principalPointY"] - cy) < principal_px


def camera0_to_camera1(first, second):
    return np.asarray(second) @ np.linalg.inv(np.asarray(first))


def mean_error(report, key):
    errors = [e for row in report["data"] for e in row.get(key, [])]
    assert errors
    return float(np.mean(errors))


def test_checkerboard_video_gives_the_intrinsics_with_the_default_size():
    # 30 views: with 20, focal length and principal point trade off enough
    # that 0.1 % / 0.5 px hinge on the particular views (0.14 % / 0.53 px measured).
    options = CalibrationOptions(target="checkerboard", cameras=1, frames=30, width=320, height=240,
                                 supersampling=2)
    folder = recording("checkerboard-video-30", options, video=True)
    args, result = calibrate([str(folder / "calib.mkv"), "--pattern_type", "checkerboard-8x5"])
    # A single video has no IMU data and a single camera: the default size and visual-only.
    assert args.tag_size == pytest.approx(0.05) and args.visual_only is True
    calibration = result["calibration"]
    assert sorted(calibration) == ["cameras"]
    camera = calibration["cameras"][0]
    assert camera["model"] == "brown-conrady"
    check_intrinsics(camera, truth_of(folder)["cameras"][0], 1e-3, 0.5)
    assert mean_error(result["report"], "error_cam") < 0.1


def printed_aprilgrid_stereo_imu():
    """Stereo with IMU and a camera time offset, the AprilGrid as printed: a black square at
    every crossing of the gaps, touching the tag corners."""
    options = CalibrationOptions(target="aprilgrid", cameras=2, frames=40, time_offset=0.005, supersampling=2,
                                 crossing_squares=True)
    return recording("aprilgrid-printed-stereo-imu", options)


@pytest.mark.parametrize("target", ["circlegrid", "aprilgrid"])
def test_kannala_brandt_stereo_visual_only(tmp_path, target):
    if target == "circlegrid":
        options = CalibrationOptions(target="circlegrid", cameras=2, frames=30, supersampling=2)
        folder = recording("circlegrid-stereo", options)
        pattern = ["--pattern_type", "circlegrid-11x4", "--tag_size", "0.04"]
    else:
        # The camera phase alone on the recording the camera-IMU acceptance uses.
        folder = printed_aprilgrid_stereo_imu()
        pattern = ["--tag_size", "0.05"]
    # The recording is shared: the estimate goes elsewhere.
    output = tmp_path / "estimated.json"
    args, result = calibrate([str(folder), *pattern, "--visual_only", "--cam_model", "pinhole-radtan8,kb4",
                              "--output", str(output)])
    truth = truth_of(folder)["cameras"]
    cameras = result["calibration"]["cameras"]
    assert [c["model"] for c in cameras] == ["brown-conrady", "kannala-brandt4"]
    for camera, expected in zip(cameras, truth):
        check_intrinsics(camera, expected, 1e-3, 0.5)
    translation, angle = rigid_difference(
        camera0_to_camera1(cameras[0]["imuToCamera"], cameras[1]["imuToCamera"]),
        camera0_to_camera1(truth[0]["imuToCamera"], truth[1]["imuToCamera"]))
    assert translation < 1e-3 and angle < 0.05
    with open(output, encoding="utf-8") as stream:
        assert json.load(stream) == result["calibration"]
    assert mean_error(result["report"], "error_cam") < 0.1
    assert all("error_cam_imu" not in row for row in result["report"]["data"])


def test_stereo_printed_aprilgrid_with_imu_and_a_camera_time_offset():
    folder = printed_aprilgrid_stereo_imu()
    args, result = calibrate([str(folder), "--tag_size", "0.05", "--opt_cam_time_offset", "--cam_model",
                              "pinhole-radtan8,kb4"])
    assert args.visual_only is False
    calibration = result["calibration"]
    assert sorted(calibration) == ["accelerometer", "cameras", "gyroscope"]
    truth = truth_of(folder)
    cameras = calibration["cameras"]
    for camera, expected in zip(cameras, truth["cameras"]):
        # The time offset is the recorded frame time minus the capture time.
        assert abs(camera["imuToCameraShiftSeconds"] - truth["timeOffsetSeconds"]) < 0.5e-3
        translation, angle = rigid_difference(np.asarray(camera["imuToCamera"]), np.asarray(expected["imuToCamera"]))
        assert angle < 0.05 and translation < 1e-3
        check_intrinsics(camera, expected, 1e-3, 0.5)
    translation, angle = rigid_difference(
        camera0_to_camera1(cameras[0]["imuToCamera"], cameras[1]["imuToCamera"]),
        camera0_to_camera1(truth["cameras"][0]["imuToCamera"], truth["cameras"][1]["imuToCamera"]))
    assert translation < 1e-3 and angle < 0.05
    rows = result["report"]["data"]
    # Images whose shifted time falls outside the spline have no camera-IMU projection.
    with_imu_phase = sum("error_cam_imu" in row for row in rows)
    assert rows and with_imu_phase >= 0.9 * len(rows)
    assert mean_error(result["report"], "error_cam_imu") < 0.1


def last_vector(output, label):
    """The vector of the last verbose iteration table line "<label>: [x y z]"."""
    values = re.findall(re.escape(label) + r": \[([^\]]*)\]", output)
    assert values, f"no {label!r} line in the output"
    return np.array([float(v) for v in values[-1].split()])


def test_stereo_circle_grid_with_imu_meets_the_camera_imu_bounds(capfd):
    # Constant IMU biases, so that a sign or frame mistake in the bias model shows.
    options = CalibrationOptions(target="circlegrid", cameras=2, frames=40, time_offset=0.005, supersampling=2,
                                 imu_noise=ImuNoise(gyroscope_bias=(0.002, -0.003, 0.001),
                                                    accelerometer_bias=(0.05, -0.08, 0.06)))
    folder = recording("circlegrid-stereo-imu-biased", options)
    # Gravity is printed only in the verbose iteration tables.
    args, result = calibrate([str(folder), "--pattern_type", "circlegrid-11x4", "--tag_size", "0.04",
                              "--opt_cam_time_offset", "--cam_model", "pinhole-radtan8,kb4"], verbose=True)
    output = capfd.readouterr().out
    assert args.visual_only is False
    truth = truth_of(folder)
    cameras = result["calibration"]["cameras"]
    for camera, expected in zip(cameras, truth["cameras"]):
        check_intrinsics(camera, expected, 1e-3, 0.5)
        assert abs(camera["imuToCameraShiftSeconds"] - truth["timeOffsetSeconds"]) < 0.5e-3
        translation, angle = rigid_difference(np.asarray(camera["imuToCamera"]), np.asarray(expected["imuToCamera"]))
        assert translation < 1e-3 and angle < 0.05
    assert mean_error(result["report"], "error_cam_imu") < 0.1

    # The estimated gravity is what a resting accelerometer reads: the
    # negated gravitational acceleration, in target coordinates.
    gravity, expected = last_vector(output, "Gravity"), -np.asarray(truth["gravity"])
    cosine = gravity @ expected / (np.linalg.norm(gravity) * np.linalg.norm(expected))
    assert np.degrees(np.arccos(min(1.0, cosine))) < 0.05
    calibration = result["calibration"]
    np.testing.assert_allclose(calibration["gyroscope"]["additiveBias"], truth["gyroscopeBias"], atol=1e-4)
    # In this 4 s sweep the device tilts little, so the accelerometer bias
    # along gravity trades with gravity's length: 1.1e-3 off here, against
    # 6.6e-5 on 8 s and 4.1e-5 on 30 s of the same sweep
    # (bench/python_calibration_imu_accuracy.py checks 1e-4 there).
    np.testing.assert_allclose(calibration["accelerometer"]["additiveBias"], truth["accelerometerBias"], atol=2e-3)
