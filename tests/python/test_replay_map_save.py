"""orvanta-replay with SLAM saving its map: a save folder that does not exist is refused before the
run, and a map that could not be saved (a full disk, simulated with a file-size limit) fails the
run with the path and the cause and leaves the map saved before as it was."""

import errno
import os
import pathlib
import resource
import signal
import subprocess

import pytest

from conftest import synthetic_recording

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"


def run(recording, config, tmp_path, limit_bytes=None):
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    (tmp_path / "slam.yaml").write_text(config)

    def full_disk():
        # Writes past the limit fail with EFBIG instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))

    return subprocess.run([str(PROGRAM), str(recording), "--config", str(tmp_path / "slam.yaml")],
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=full_disk if limit_bytes is not None else None)


@pytest.fixture(scope="module")
def recording():
    return synthetic_recording("--scenario", "walk", "--seconds", "2", "--width", "160", "--height", "120",
                               "--video", "png", "--stereo")


def test_a_save_folder_that_does_not_exist_is_refused_before_the_run(recording, tmp_path):
    target = tmp_path / "absent" / "map.bin"
    result = run(recording, f"useSlam: true\nmapSavePath: {target}\n", tmp_path)
    assert result.returncode == 1, result.stderr
    assert (f"Orvanta error: cannot save the map to {target}: the folder {target.parent} does not exist\n"
            in result.stderr)
    assert "frames fed" not in result.stderr, "refused before the run"


# Every back end that saves a map: the filter with the SLAM pipeline beside it (on its own thread and
# stepped in line) and the sliding window with its SLAM side, which saves the map itself.
SAVING_MODES = {
    "filter with SLAM": "useSlam: true\n",
    "filter with SLAM stepped in line": "useSlam: true\nasyncSlam: false\n",
    "sliding window with its SLAM side": "useAft: true\nuseSlam: true\n",
}


@pytest.mark.parametrize("mode", SAVING_MODES.values(), ids=SAVING_MODES.keys())
def test_a_map_that_could_not_be_saved_fails_the_run_and_keeps_the_earlier_map(recording, tmp_path, mode):
    target = tmp_path / "map.bin"
    target.write_bytes(b"the map of an earlier run")
    result = run(recording, f"{mode}mapSavePath: {target}\n", tmp_path, limit_bytes=16)
    assert result.returncode == 1, result.stderr
    assert f"Orvanta error: failed to write map to {target}: {os.strerror(errno.EFBIG)}\n" in result.stderr
    assert target.read_bytes() == b"the map of an earlier run"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["map.bin", "slam.yaml"]
