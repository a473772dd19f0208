"""Data that is wrong in the ways converted recordings go wrong is caught by orvanta-replay, with
a message that names the field, what was seen and the likely cause; right data of every kind
passes without any of those messages."""

import json
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from conftest import synthetic_recording

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"



def walk(*extra, still=1.0):
    """A short walk, by default standing still for its first second; small images."""
    return synthetic_recording("--scenario", "walk", "--seconds", "3", "--still-seconds", str(still),
                               "--ramp-seconds", "0.5", "--width", "320", "--height", "240", "--video", "png",
                               "--supersample", "1", "--jobs", "1", *extra)


# What each check says; right data says none of it.
MARKERS = ["are the values in g?", "are the values in °/s?", "times must be seconds", "must be in time order",
           "no IMU reports such values", "do not fit the calibrated geometry", "may be inverted",
           "holds one camera", "running too slow", "blockingReplay", "not to be trusted", "gave no output"]


def run(recording, *arguments):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    return subprocess.run([str(PROGRAM), str(recording), *map(str, arguments)], capture_output=True, text=True,
                          timeout=180)


@pytest.fixture(scope="module")
def walks():
    """Recordings shared with other tests: read only."""
    return {
        "stereo": walk("--stereo"),
        "mono": walk(),
        "wide baseline": walk("--stereo", "--baseline", "0.3"),
        "1000 Hz IMU": walk("--stereo", "--imu-rate", "1000"),
        "starts moving": walk("--stereo", still=0.0),
        "fisheye": walk("--stereo", "--camera-model", "kannala-brandt4"),
    }


def read_lines(folder):
    return [json.loads(line) for line in (folder / "data.jsonl").read_text().splitlines()]


def write_lines(folder, lines):
    (folder / "data.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))


def scale_sensor(kind, factor=1.0, offset=0.0):
    def spoil(folder):
        lines = read_lines(folder)
        for line in lines:
            if line.get("sensor", {}).get("type") == kind:
                line["sensor"]["values"] = [v * factor + offset for v in line["sensor"]["values"]]
        write_lines(folder, lines)
    return spoil


def times_in_nanoseconds(folder):
    lines = read_lines(folder)
    for line in lines:
        if "time" in line:
            line["time"] = round(line["time"] * 1e9)
    write_lines(folder, lines)


def imu_lines_first(folder):
    lines = read_lines(folder)
    write_lines(folder, [line for line in lines if "frames" not in line] + [line for line in lines if "frames" in line])


def huge_imu_values(folder):
    scale_sensor("gyroscope", offset=1e9)(folder)
    scale_sensor("accelerometer", offset=1e9)(folder)


def camera_to_imu_given(*cameras):
    def spoil(folder):
        path = folder / "calibration.json"
        calibration = json.loads(path.read_text())
        for index in cameras:
            camera = calibration["cameras"][index]
            camera["imuToCamera"] = np.linalg.inv(np.array(camera["imuToCamera"])).tolist()
        path.write_text(json.dumps(calibration))
    return spoil


def use_stereo(folder):
    (folder / "vio_config.yaml").write_text("useStereo: true\n")


# (mistake, the walk it spoils, how, exit code, the words the message must contain)
MISTAKES = [
    ("accelerometer in g", "stereo", scale_sensor("accelerometer", 1 / 9.81), 0,
     ["The accelerometer's magnitude averages 0.99", "while standing still", "are the values in g?",
      "Accelerometer values must be m/s²", "not to be trusted"]),
    ("gyroscope in °/s", "stereo", scale_sensor("gyroscope", 180 / np.pi), 0,
     ["The gyroscope reads", "are the values in °/s? Gyroscope values must be rad/s", "not to be trusted"]),
    ("times in nanoseconds", "stereo", times_in_nanoseconds, 1,
     ["Orvanta error: IMU samples are 2e+06 s apart", "times must be seconds, and these look like nanoseconds"]),
    ("lines not in time order", "stereo", imu_lines_first, 1,
     ["data.jsonl line 3004: time 0.000000 s is 3.0000 s earlier than the 3.000000 s of line 3002", "data.jsonl must be in time order",
      "IMU samples run", "must be given in time order", "Orvanta error: The replay gave no output"]),
    ("IMU values around 1e9", "stereo", huge_imu_values, 1,
     ["IMU sample at 0.0000 s refused", "no IMU reports such values", "Further refused IMU samples are counted",
      "Orvanta error: The replay gave no output"]),
    ("camera-to-IMU as imuToCamera of camera 1", "stereo", camera_to_imu_given(1), 0,
     ["Cameras 0 and 1 see nothing in common by their calibration", "the imuToCamera of camera 1 may be inverted",
      "not to be trusted"]),
    ("camera-to-IMU as imuToCamera of both", "stereo", camera_to_imu_given(0, 1), 0,
     ["Stereo matches do not fit the calibrated geometry", "the imuToCamera of cameras 0 and 1 may be inverted",
      "not to be trusted"]),
    ("mono recording with useStereo", "mono", use_stereo, 0, ["useStereo", "holds one camera"]),
]


@pytest.mark.parametrize("name, walk, spoil, status, words", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_each_mistake_is_named_with_its_likely_cause(walks, tmp_path, name, walk, spoil, status, words):
    recording = tmp_path / "recording"
    shutil.copytree(walks[walk], recording)
    spoil(recording)
    result = run(recording, "--output", tmp_path / "out.jsonl")
    assert result.returncode == status, result.stderr
    for text in words:
        assert text in result.stderr, f"{text!r} missing:\n{result.stderr}"
    assert "running too slow" not in result.stderr, "the engine was not behind"


@pytest.mark.parametrize("walk", ["stereo", "mono", "wide baseline", "1000 Hz IMU", "starts moving", "fisheye"])
def test_right_data_passes_without_a_word_of_doubt(walks, tmp_path, walk):
    out = tmp_path / "out.jsonl"
    result = run(walks[walk], "--output", out)
    assert result.returncode == 0, result.stderr
    for text in MARKERS:
        assert text not in result.stderr, f"{text!r} on right data:\n{result.stderr}"
    statuses = [json.loads(line)["status"] for line in out.read_text().splitlines()]
    assert statuses.count("TRACKING") > len(statuses) / 2, result.stderr
