"""The submodule orvanta.calibration: the argument record, its argparse
options and the calibration run as Python sees them."""

import argparse
import json
import subprocess

import numpy as np
import pytest

from python_module_support import import_native, run_python


@pytest.fixture(scope="module")
def calibration():
    native, _ = import_native()
    return native.calibration


def parsed(calibration, argv):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    return calibration.convert_args(parser.parse_args(argv))


def write_gray_video(path, frames=2, width=32, height=24):
    """A small lossless video of a flat gray image: no target corner in it."""
    raw = np.full((frames, height, width), 90, np.uint8).tobytes()
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                    f"{width}x{height}", "-r", "10", "-i", "-", "-c:v", "ffv1", str(path)], input=raw, check=True)


def test_args_come_only_from_convert_args(calibration):
    with pytest.raises(TypeError):
        calibration.Args()
    assert calibration.Args.__doc__ == "Calibration arguments"
    assert calibration.run.__doc__.rstrip().endswith("Run calibration")
    assert calibration.Args.tag_size.__doc__ == "Calibration pattern 'tag' size (meters)"
    import orvanta.calibration
    assert orvanta.calibration is calibration


def test_defined_options_and_their_defaults(calibration):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    namespace = parser.parse_args(["recording"])
    assert vars(namespace) == {
        "dataset_path": "recording", "cam_model": "pinhole-radtan8", "pattern_type": "aprilgrid-6x6",
        "tag_size": -1.0, "output": "", "opt_cam_time_offset": False, "visual_only": False,
        "use_base_calibration": False, "shift_frame_timestamps_seconds": 0.0, "report_path": ""}
    options = {action.dest: action for action in parser._actions}
    assert options["tag_size"].type is float and options["cam_model"].type is str
    assert options["tag_size"].option_strings == ["--tag_size"]
    assert options["dataset_path"].option_strings == []
    assert options["output"].help == "Path to output calibration.json (parent folder must exist)"

    args = calibration.convert_args(parser.parse_args(["data.mp4", "--tag_size", "0.03", "--visual_only",
                                                       "--shift_frame_timestamps_seconds", "-0.5"]))
    assert args.dataset_path == "data.mp4"
    assert args.tag_size == pytest.approx(0.03)
    assert args.visual_only is True and args.opt_cam_time_offset is False
    assert args.shift_frame_timestamps_seconds == -0.5


def test_parsing_without_the_dataset_path_fails_in_argparse(calibration):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    with pytest.raises(SystemExit):
        parser.parse_args([])
    # The same options again clash in the parser.
    with pytest.raises(argparse.ArgumentError):
        calibration.define_args(parser)


def test_property_precision(calibration):
    args = parsed(calibration, ["x"])
    args.tag_size = 0.1
    assert args.tag_size == float(np.float32(0.1)) and args.tag_size != 0.1
    args.shift_frame_timestamps_seconds = 0.1
    assert args.shift_frame_timestamps_seconds == 0.1


def test_convert_args_conversions(calibration):
    class Namespace:
        dataset_path = b"bytes path"
        cam_model = "kb4"
        pattern_type = "checkerboard-9x6"
        tag_size = 1
        output = ""
        opt_cam_time_offset = None
        visual_only = 2
        use_base_calibration = False
        shift_frame_timestamps_seconds = 3
        report_path = ""

    args = calibration.convert_args(Namespace())
    assert args.dataset_path == "bytes path"
    assert args.tag_size == 1.0 and args.shift_frame_timestamps_seconds == 3.0
    assert args.opt_cam_time_offset is False and args.visual_only is True

    Namespace.tag_size = None
    with pytest.raises(RuntimeError) as error:
        calibration.convert_args(Namespace())
    assert str(error.value) == "Orvanta error: argument `tag_size` must be a float, got NoneType (None)"
    del Namespace.tag_size
    with pytest.raises(AttributeError):
        calibration.convert_args(Namespace())


def test_missing_dataset_gives_an_empty_result_and_changes_nothing(calibration, tmp_path):
    args = parsed(calibration, [str(tmp_path / "missing")])
    assert calibration.run(args) == ""
    assert args.tag_size == -1.0 and args.visual_only is False


def test_completions_stay_on_the_instance_after_a_failure(calibration, tmp_path):
    video = tmp_path / "board.mkv"
    write_gray_video(video)
    args = parsed(calibration, [str(video), "--pattern_type", "board-6x6"])
    with pytest.raises(RuntimeError, match="^Orvanta Invalid pattern definition: board-6x6, 0.050000$"):
        calibration.run(args)
    assert args.tag_size == float(np.float32(0.05))
    assert args.visual_only is True


def test_tool_errors_arrive_as_runtime_errors(calibration, tmp_path):
    recording = tmp_path / "recording"
    recording.mkdir()
    (recording / "data.jsonl").write_text('{"time": 1.0, "frames": [{"cameraInd": 0}]}\n')
    write_gray_video(recording / "data.mkv", frames=1)
    args = parsed(calibration, [str(recording)])
    with pytest.raises(RuntimeError) as error:
        calibration.run(args)
    assert str(error.value) == "Orvanta No calibration pattern provided. Please provide --tag_size."


def test_progress_goes_to_the_process_standard_output(tmp_path):
    video = tmp_path / "board.mkv"
    write_gray_video(video)
    code = f"""
import io, sys
import orvanta_native
sys.stdout = io.StringIO()
class Namespace:
    dataset_path = {str(video)!r}
    cam_model = "pinhole"
    pattern_type = "board-6x6"
    tag_size = -1.0
    output = ""
    opt_cam_time_offset = visual_only = use_base_calibration = False
    shift_frame_timestamps_seconds = 0.0
    report_path = ""
try:
    orvanta_native.calibration.run(orvanta_native.calibration.convert_args(Namespace()))
except RuntimeError:
    pass
assert sys.stdout.getvalue() == ""
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Enabling visual-only calibration mode.\n"
    assert "Orvanta ERROR: Invalid pattern definition: board-6x6, 0.050000" in result.stderr
