"""The orvanta-replay program: its arguments and how it reports failures."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"


def run(*arguments):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    return subprocess.run([str(PROGRAM), *arguments], capture_output=True, text=True, timeout=60)


def test_help_lists_every_argument():
    result = run("--help")
    assert result.returncode == 0
    for argument in ("RECORDING", "--config", "--output", "--speed", "--help"):
        assert argument in result.stdout


@pytest.mark.parametrize("arguments, message", [
    ((), "no recording given"),
    (("a", "b"), "more than one recording given"),
    (("a", "--speed"), "--speed needs a value"),
    (("a", "--speed", "fast"), "--speed needs a number, not fast"),
    (("a", "--frobnicate"), "unknown option --frobnicate"),
])
def test_bad_arguments_are_refused_with_usage(arguments, message):
    result = run(*arguments)
    assert result.returncode == 2
    assert f"orvanta-replay: {message}" in result.stderr
    assert "Usage:" in result.stderr


def test_a_folder_without_calibration_fails_cleanly(tmp_path):
    (tmp_path / "data.jsonl").write_text("")
    result = run(str(tmp_path), "--output", str(tmp_path / "out.jsonl"))
    assert result.returncode == 1
    assert "Orvanta error: No calibration found. Place `calibration.json` in the data folder." in result.stderr
