"""A synthetic recording replayed from Python gives the poses and statuses of
the native replay program."""

import json
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD
from python_module_support import import_native

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"


def test_python_replay_matches_the_native_replay(tmp_path):
    native, _ = import_native()
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    recording = tmp_path / "walk"
    subprocess.run([sys.executable, str(SOURCE / "tools" / "synthetic" / "generate.py"), "--scenario", "walk",
                    "--seconds", "1.0", "--still-seconds", "0.5", "--width", "64", "--height", "48",
                    "--video", "png", "--out", str(recording), "--quiet"], check=True, timeout=60)
    native_out = tmp_path / "native.jsonl"
    result = subprocess.run([str(PROGRAM), str(recording), "--output", str(native_out), "--speed", "-1"],
                            capture_output=True, text=True, timeout=60)
    if "back end is not available in this build" in result.stderr:
        pytest.skip("the native replay has no odometry back end in this build")
    assert result.returncode == 0, result.stderr
    expected = [json.loads(line) for line in native_out.read_text().splitlines()]

    got = []

    def collect(out):
        p = out.pose
        got.append((p.time, (p.position.x, p.position.y, p.position.z),
                    (p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z), out.status.name))

    replay = native.Replay(str(recording))
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(collect)
    replay.runReplay()
    replay.close()
    assert expected, "the native replay gave no outputs"
    assert len(got) == len(expected)
    for (time, position, orientation, status), line in zip(got, expected):
        assert time == line["time"]
        assert position == pytest.approx((line["position"]["x"], line["position"]["y"], line["position"]["z"]),
                                         abs=1e-9)
        q = line["orientation"]
        assert orientation == pytest.approx((q["w"], q["x"], q["y"], q["z"]), abs=1e-9)
        assert status == line["status"]
