"""The orvanta-replay program: its arguments, how it reports failures, and how
it stops when asked to."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import synthetic_recording

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"

SUMMARY = re.compile(r"^\d+ frames? fed, \d+ outputs? \(INIT [\d.]+ %, TRACKING [\d.]+ %, LOST_TRACKING [\d.]+ %\), "
                     r"\d+ lines? skipped, in [\d.]+ s \([\d.]+ frames/s\)$", re.MULTILINE)


def run(*arguments, timeout=120):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    return subprocess.run([str(PROGRAM), *map(str, arguments)], capture_output=True, text=True, timeout=timeout)


def generate(*extra):
    return synthetic_recording("--scenario", "walk", "--seconds", "2", "--width", "160", "--height", "120",
                               "--video", "png", *extra)


@pytest.fixture(scope="module")
def recordings():
    """A mono and a stereo recording of two seconds, shared with other tests: read only."""
    return {"mono": generate(), "stereo": generate("--stereo")}


def copy_of(recordings, name, tmp_path):
    target = tmp_path / name
    shutil.copytree(recordings[name], target)
    return target


def test_help_lists_every_argument_and_the_accepted_speeds():
    result = run("--help")
    assert result.returncode == 0
    for argument in ("RECORDING", "--config", "--output", "--speed", "--help"):
        assert argument in result.stdout
    assert "a positive number" in result.stdout
    assert "-1 (the default) as fast" in result.stdout
    assert "130 stopped by SIGINT" in result.stdout


@pytest.mark.parametrize("arguments, message", [
    ((), "no recording given"),
    (("a", "b"), "more than one recording given"),
    (("a", "--speed"), "--speed needs a value"),
    (("a", "--speed", "fast"), "--speed needs a number, not fast"),
    (("a", "--speed", "0"), "--speed must be a positive number, or -1 for as fast as possible, not 0"),
    (("a", "--speed", "-5"), "--speed must be a positive number, or -1 for as fast as possible, not -5"),
    (("a", "--speed", "nan"), "--speed must be a positive number, or -1 for as fast as possible, not nan"),
    (("a", "--speed", "inf"), "--speed must be a positive number, or -1 for as fast as possible, not inf"),
    (("a", "--frobnicate"), "unknown option --frobnicate"),
])
def test_bad_arguments_are_refused_with_usage(arguments, message):
    result = run(*arguments)
    assert result.returncode == 2
    assert f"orvanta-replay: {message}\n" in result.stderr
    assert "Usage:" in result.stderr


def no_valid_line(folder):
    (folder / "data.jsonl").write_text('garbage\n{"time":1,"sensor":{"type":"gyroscope"}}\n')


def frames_without_source(folder):
    shutil.rmtree(folder / "frames1")


def broken_folder_configuration(folder):
    (folder / "vio_config.yaml").write_text("useStereo: [1\n")


def unknown_key_in_config(folder):
    (folder.parent / "extra.yaml").write_text("noSuchKey: 3\n")


# (name, how to spoil a copy of the mono recording, extra arguments, the
# message that names what is wrong); {rec} and {tmp} stand for the folders.
FAILURES = [
    ("missing folder", None, [], "Orvanta error: The recording folder `{tmp}/nowhere` does not exist."),
    ("unrelated folder", None, [], "Orvanta error: `{tmp}/unrelated` is not a recording folder: it has no data.jsonl."),
    ("no valid line", no_valid_line, [],
     "Orvanta error: The replay fed no frame to the engine: none of the 2 lines of {rec}/data.jsonl gave one "
     "(2 skipped)."),
    ("no frame source", frames_without_source, [],
     "Orvanta error: Unknown data/video combination: the frames lines need images, but `{rec}` has no "
     "data.<ts|mov|avi|mp4|mkv|bin> or frames1/00000000.png."),
    ("broken vio_config.yaml", broken_folder_configuration, [],
     "Orvanta error: {rec}/vio_config.yaml: invalid YAML configuration: end of sequence flow not found"),
    ("bad --config", unknown_key_in_config, ["--config", "{tmp}/extra.yaml"],
     "Orvanta error: {tmp}/extra.yaml: invalid parameter(s): noSuchKey"),
    ("missing --config", None, ["--config", "{tmp}/absent.yaml"],
     "Orvanta error: Cannot read `{tmp}/absent.yaml`: No such file or directory."),
    ("output in a missing folder", None, ["--output", "{tmp}/absent/out.jsonl"],
     "Orvanta error: Cannot write `{tmp}/absent/out.jsonl`: No such file or directory."),
    ("output is a folder", None, ["--output", "{tmp}"], "Orvanta error: Cannot write `{tmp}`: Is a directory."),
]


@pytest.mark.parametrize("name, spoil, extra, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_name_what_is_wrong_and_leave_no_output(recordings, tmp_path, name, spoil, extra, message):
    recording = copy_of(recordings, "mono", tmp_path)
    if spoil:
        spoil(recording)
    (tmp_path / "unrelated").mkdir()
    (tmp_path / "unrelated" / "notes.txt").write_text("hello")
    target = {"missing folder": tmp_path / "nowhere", "unrelated folder": tmp_path / "unrelated"}.get(name, recording)
    arguments = [a.format(tmp=tmp_path) for a in extra]
    if "--output" not in arguments:
        arguments += ["--output", tmp_path / "out.jsonl"]
    result = run(target, *arguments)
    assert result.returncode == 1, result.stderr
    assert message.format(rec=recording, tmp=tmp_path) + "\n" in result.stderr
    assert not (tmp_path / "out.jsonl").exists(), "a run that failed leaves no empty output file"
    assert result.stdout == ""


def test_a_folder_without_calibration_fails_cleanly(tmp_path):
    (tmp_path / "data.jsonl").write_text("")
    result = run(tmp_path, "--output", tmp_path / "out.jsonl")
    assert result.returncode == 1
    assert "Orvanta error: No calibration found. Place `calibration.json` in the data folder." in result.stderr


def test_a_whole_run_reports_frames_outputs_and_statuses(recordings, tmp_path):
    out = tmp_path / "out.jsonl"
    result = run(recordings["mono"], "--output", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "", "the library and the program keep standard output free"
    summary = SUMMARY.search(result.stderr)
    assert summary, result.stderr
    fed, outputs = map(int, re.match(r"(\d+) frames? fed, (\d+) outputs?", summary.group(0)).groups())
    frames_lines = sum('"frames"' in line for line in (recordings["mono"] / "data.jsonl").read_text().splitlines())
    assert fed == frames_lines
    assert len(out.read_text().splitlines()) == outputs > 0
    shares = [float(s) for s in re.findall(r"([\d.]+) %", summary.group(0))]
    assert sum(shares) == pytest.approx(100, abs=0.2)


def spoil_gyroscope_line(folder, replacement):
    lines = (folder / "data.jsonl").read_text().splitlines()
    number = next(i for i, line in enumerate(lines) if '"gyroscope"' in line and i > 10)
    lines[number] = replacement
    (folder / "data.jsonl").write_text("\n".join(lines) + "\n")
    return number + 1


@pytest.mark.parametrize("line, problem", [
    ('{"time":0.5,"sensor":{"type":"gyroscope"}}', "sensor.values is missing"),
    ('{"time":0.5,"sensor":{"type":"gyroscope","values":["a",0,0]}}',
     "sensor.values[0] must be a number, not a string"),
    ('{"time":0.5,"sensor":{"type":"gyroscope","values":[0,0]}}', "sensor.values needs at least 3 elements, has 2"),
])
def test_a_bad_line_is_skipped_and_counted(recordings, tmp_path, line, problem):
    recording = copy_of(recordings, "mono", tmp_path)
    number = spoil_gyroscope_line(recording, line)
    result = run(recording)
    assert result.returncode == 0, result.stderr
    assert f"Orvanta WARN: {recording}/data.jsonl line {number}: {problem}; line skipped.\n" in result.stderr
    assert ", 1 line skipped, " in SUMMARY.search(result.stderr).group(0)


def test_a_missing_frame_file_is_named(recordings, tmp_path):
    recording = copy_of(recordings, "mono", tmp_path)
    (recording / "frames1" / "00000005.png").unlink()
    (recording / "frames1" / "00000007.png").write_bytes(b"not a png")
    result = run(recording)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert f"Orvanta WARN: Frame file {recording}/frames1/00000005.png is missing; frame skipped.\n" in result.stderr
    assert (f"Orvanta WARN: Frame file {recording}/frames1/00000007.png is not a valid PNG "
            "(PNG file is smaller than a PNG header); frame skipped.\n") in result.stderr


def test_a_stereo_recording_without_its_second_camera_says_so_once(recordings, tmp_path):
    recording = copy_of(recordings, "stereo", tmp_path)
    shutil.rmtree(recording / "frames2")
    result = run(recording)
    assert result.returncode == 0, result.stderr
    warning = (f"Orvanta WARN: The frames lines hold 2 cameras, but `{recording}` has no "
               "data2.<ts|mov|avi|mp4|mkv|bin> or frames2/00000000.png; replaying camera #0 alone.\n")
    assert result.stderr.count(warning) == 1, result.stderr


def wait_for_lines(path, process, count):
    """Until `path` holds `count` whole lines (or the program has ended)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        if path.exists() and path.read_text().count("\n") >= count:
            return
        time.sleep(0.02)


@pytest.mark.parametrize("stop, status, name", [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")])
def test_a_stop_signal_ends_the_run_after_whole_lines(recordings, tmp_path, stop, status, name):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    out = tmp_path / "out.jsonl"
    # Played at a tenth of recorded time: twenty seconds unless stopped.
    process = subprocess.Popen([str(PROGRAM), str(recordings["mono"]), "--output", str(out), "--speed", "0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_lines(out, process, 2)
        process.send_signal(stop)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert f"orvanta-replay: stopped by {name}.\n" in stderr
    assert SUMMARY.search(stderr), stderr
    text = out.read_text()
    assert text.endswith("\n")
    lines = text.splitlines()
    assert len(lines) >= 2
    for line in lines:
        json.loads(line)
    assert stdout == ""


def test_very_slow_playback_is_paced_not_reported_as_gaps(recordings, tmp_path):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    out = tmp_path / "out.jsonl"
    process = subprocess.Popen([str(PROGRAM), str(recordings["mono"]), "--speed", "1e-9", "--output", str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The output file appears once the replay plays, after the stop
        # handlers are in place (on a loaded machine that can take seconds).
        deadline = time.monotonic() + 60
        while not out.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(1)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert "Long gap" not in stderr
