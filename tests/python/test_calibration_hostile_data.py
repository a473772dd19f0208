"""orvanta.calibration.run on recordings whose data.jsonl holds values a calibration cannot use:
a clear error naming the file and line, or the line skipped with a warning; never an IndexError."""

import argparse
import subprocess

import numpy as np
import pytest

from python_module_support import import_native

GYRO = '{"time": 1.0, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}}\n'


@pytest.fixture(scope="module")
def calibration():
    native, _ = import_native()
    return native.calibration


def recording_with(folder, lines):
    folder.mkdir()
    (folder / "data.jsonl").write_text(GYRO + "".join(line + "\n" for line in lines))
    raw = np.full((1, 24, 32), 90, np.uint8).tobytes()
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "32x24",
                    "-r", "10", "-i", "-", "-c:v", "ffv1", str(folder / "data.mkv")], input=raw, check=True)
    return folder


def run(calibration, folder, *options):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    calibration.run(calibration.convert_args(parser.parse_args([str(folder), *options])))


def test_frames_that_skip_a_camera_name_their_line(calibration, tmp_path):
    folder = recording_with(tmp_path / "gap", ['{"time": 2.0, "frames": [{"cameraInd": 0}, {"cameraInd": 2}]}'])
    with pytest.raises(RuntimeError) as error:
        run(calibration, folder)
    assert str(error.value) == (f"Orvanta error: {folder}/data.jsonl line 2: \"frames\" has no entry for "
                                "cameraInd 1 (cameras must be listed without gaps)")


def test_numbers_out_of_range_skip_their_lines(calibration, tmp_path, capfd):
    folder = recording_with(tmp_path / "range", ['{"time": 1e300, "frames": [{"cameraInd": 0}]}',
                                                 '{"time": 2.0, "frames": [{"cameraInd": 3000000000}]}',
                                                 '{"time": 2.0, "number": 1e12, "frames": [{"cameraInd": 0}]}',
                                                 '{"time": 3.0, "frames": [{"cameraInd": 0}]}'])
    # The recording itself reads; the run then stops for want of a target size.
    with pytest.raises(RuntimeError, match="^Orvanta No calibration pattern provided"):
        run(calibration, folder)
    warnings = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Orvanta WARN")]
    assert warnings == [f"Orvanta WARN: {folder}/data.jsonl line {n}: {field} out of range"
                        for n, field in ((2, "time"), (3, "cameraInd"), (4, "number"))]


@pytest.mark.parametrize("shift", ["nan", "inf", "-2e9"])
def test_a_shift_beyond_the_time_range_is_refused(calibration, tmp_path, shift):
    folder = recording_with(tmp_path / "shift", ['{"time": 2.0, "frames": [{"cameraInd": 0}]}'])
    with pytest.raises(RuntimeError, match="^Orvanta shift_frame_timestamps_seconds .* is out of range"):
        run(calibration, folder, f"--shift_frame_timestamps_seconds={shift}")
