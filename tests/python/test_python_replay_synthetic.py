"""A synthetic recording replayed from Python gives the outputs of the native
replay program, and a program that keeps every output keeps them all."""

import json
import subprocess

import pytest

from conftest import BUILD, synthetic_recording
from python_module_support import import_native

PROGRAM = BUILD / "src" / "replay" / "orvanta-replay"


def test_outputs_kept_in_python_are_those_of_the_native_replay(tmp_path):
    native, _ = import_native()
    if not PROGRAM.exists():
        pytest.skip(f"orvanta-replay is not built in {PROGRAM.parent}")
    # About 120 frames: more outputs than the session's output pool holds, so
    # kept pooled outputs would starve it.
    recording = synthetic_recording("--scenario", "walk", "--seconds", "4.0", "--still-seconds", "0.5", "--width", "64",
                                    "--height", "48", "--video", "png")
    native_out = tmp_path / "native.jsonl"
    result = subprocess.run([str(PROGRAM), str(recording), "--output", str(native_out), "--speed", "-1"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = native_out.read_text().splitlines()
    assert len(lines) > 100

    kept = []
    replay = native.Replay(str(recording))
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(kept.append)
    replay.runReplay()
    replay.close()

    assert [out.asJson() for out in kept] == lines
    for out, line in zip(kept, map(json.loads, lines)):
        p = out.pose
        assert p.time == line["time"]
        assert (p.position.x, p.position.y, p.position.z) == pytest.approx(
            (line["position"]["x"], line["position"]["y"], line["position"]["z"]), abs=1e-9)
        q = line["orientation"]
        assert (p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z) == pytest.approx(
            (q["w"], q["x"], q["y"], q["z"]), abs=1e-9)
        assert out.status.name == line["status"]
    # Camera poses are answered after the session is gone, for every output.
    first, last = kept[0].getCameraPose(0), kept[-1].getCameraPose(0)
    assert first.pose.time == kept[0].pose.time and last.pose.time == kept[-1].pose.time
    with pytest.raises(IndexError):
        kept[-1].getCameraPose(1)
