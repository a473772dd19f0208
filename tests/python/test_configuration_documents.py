"""A YAML configuration that is not a mapping (a forgotten colon makes it one
scalar) is refused on every road that reads one, instead of configuring
nothing without a word."""

import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BUILD
from python_module_support import CALIBRATION, import_native

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "data" / "replay" / "png"
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"
REFUSAL = ("Orvanta error: build: the YAML configuration must be a mapping of keys to values, "
           "got the text `useStereo false`")


@pytest.fixture
def recording(tmp_path):
    folder = tmp_path / "recording"
    shutil.copytree(FIXTURE, folder)
    (folder / "calibration.json").write_text(CALIBRATION)
    return folder


def run_program(*arguments):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    return subprocess.run([str(PROGRAM), *map(str, arguments)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("where", ["--config file", "recording's vio_config.yaml"])
def test_the_replay_program_refuses_it(recording, tmp_path, where):
    if where == "--config file":
        configuration = tmp_path / "bad.yaml"
        configuration.write_text("useStereo false\n")
        result = run_program(recording, "--config", configuration)
    else:
        (recording / "vio_config.yaml").write_text("useStereo false\n")
        result = run_program(recording)
    assert result.returncode == 1
    assert REFUSAL in result.stderr


def test_the_python_replay_refuses_the_recordings_file(recording):
    native, _ = import_native()
    (recording / "vio_config.yaml").write_text("useStereo false\n")
    with pytest.raises(RuntimeError, match="^" + re.escape(REFUSAL) + "$"):
        native.Replay(str(recording))
    # An empty file configures nothing and is no error.
    (recording / "vio_config.yaml").write_text("# nothing set\n")
    native.Replay(str(recording), configuration={"useEkfBackEnd": False}).close()
