"""The Python Replay class: construction, configuration, callbacks on engine
threads, Ctrl+C during runReplay and destruction while a callback waits."""

import gc
import os
import pathlib
import shutil
import signal
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from python_module_support import CALIBRATION, import_native, run_python

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "data" / "replay" / "png"
# The back end is not what these tests are about; without it the session
# builds and replays, but has no outputs.
NO_BACK_END = {"useEkfBackEnd": False}


def play_to_the_end(replay, state, lines):
    """startReplay, then close once every line is played (close stops it)."""
    replay.startReplay()
    deadline = time.monotonic() + 10
    while state.outputsDelivered < lines and time.monotonic() < deadline:
        time.sleep(0.001)
    replay.close()


@pytest.fixture(scope="module")
def modules():
    return import_native()


@pytest.fixture
def recording(tmp_path):
    folder = tmp_path / "recording"
    shutil.copytree(FIXTURE, folder)
    (folder / "calibration.json").write_text(CALIBRATION)
    return folder


def test_configuration_renders_one_line_per_item(modules):
    _, testing = modules
    text = testing.renderConfiguration({"a": True, "b": 1.5, "c": "x y", "d": [1, 2], "e": 0.00001})
    assert text == "a: True\nb: 1.5\nc: x y\nd: [1, 2]\ne: 1e-05\n"
    assert testing.renderConfiguration({b"raw": 1}) == "raw: 1\n"


@pytest.mark.parametrize("value, line", [
    ("x\nvpsMapPath: m", 'k: "x\\nvpsMapPath: m"\n'),
    ("a: b", 'k: "a: b"\n'),
    ("a #b", 'k: "a #b"\n'),
    ('say "hi"\r', 'k: "say \\"hi\\"\\r"\n'),
    ("plain text, [1]", "k: plain text, [1]\n"),
])
def test_configuration_values_cannot_add_keys(modules, value, line):
    _, testing = modules
    assert testing.renderConfiguration({"k": value}) == line


@pytest.mark.parametrize("key", ["a\nb", "a: b", "", "#a"])
def test_configuration_keys_must_be_plain_names(modules, key):
    _, testing = modules
    with pytest.raises(RuntimeError, match="is not a plain parameter name"):
        testing.renderConfiguration({key: 1})


def test_constructor_errors(modules, recording):
    native, _ = modules
    with pytest.raises(RuntimeError, match="^Orvanta error: no dataFolder$"):
        native.Replay("")
    with pytest.raises(TypeError):
        native.Replay(str(recording), {"a": 1})  # configuration is keyword-only
    with pytest.raises(TypeError):
        native.Replay(str(recording), configuration=[("a", 1)])
    wrong_values = [
        (dict(configuration={1: 2}), "a configuration key must be a str or bytes, got int (1)"),
        (dict(configuration=NO_BACK_END, startTime="soon"),
         "startTime must be a number of seconds or None, got str ('soon')"),
        (dict(configuration=NO_BACK_END, stopTime=[1]), "stopTime must be a number of seconds or None, got list ([1])"),
    ]
    for arguments, message in wrong_values:
        with pytest.raises(RuntimeError) as error:
            native.Replay(str(recording), **arguments)
        assert str(error.value) == "Orvanta error: " + message
    with pytest.raises(ZeroDivisionError):
        native.Replay(str(recording), configuration={"k": type("Bad", (), {"__str__": lambda s: 1 / 0})()})


@pytest.mark.parametrize("configuration, named", [
    ({"useStereo": "maybe"}, "useStereo"),
    ({"frameQueueSize": "many"}, "frameQueueSize"),
    ({"visualUpdateTrackScoring": "best"}, "visualUpdateTrackScoring"),
    ({"parameterSets": "nosuch"}, "nosuch"),
    ({"noSuchKey": 1}, "noSuchKey"),
    ({"vioOutputQueueSize": 0}, "outputQueueSize"),
])
def test_a_bad_configuration_value_is_a_runtime_error(modules, recording, configuration, named):
    # One convention: the engine's failures are RuntimeError "Orvanta error: ...",
    # also where the parser's own error type would make a ValueError.
    native, _ = modules
    with pytest.raises(RuntimeError) as error:
        native.Replay(str(recording), configuration={**NO_BACK_END, **configuration})
    assert type(error.value) is RuntimeError
    assert str(error.value).startswith("Orvanta error: ") and named in str(error.value)


def append_lines(folder, *lines):
    with open(folder / "data.jsonl", "a", encoding="utf-8") as data:
        data.writelines(line + "\n" for line in lines)


@pytest.mark.parametrize("spoil, named", [
    (lambda f: (f / "data.jsonl").unlink(), "data.jsonl"),
    (lambda f: (f / "calibration.json").unlink(), "calibration.json"),
    (lambda f: (f / "calibration.json").write_text("{"), "calibration"),
    (lambda f: (f / "calibration.json").write_text('{"cameras": []}'), "cameras"),
    (lambda f: (f / "calibration.json").write_text(CALIBRATION.replace('"pinhole"', '"fisheye9"')), "fisheye9"),
    (lambda f: (f / "vio_config.yaml").write_text("a: [\n"), "invalid YAML configuration"),
    (lambda f: (f / "vio_config.yaml").write_text("useStereo: maybe\n"), "useStereo"),
])
def test_a_broken_recording_folder_is_refused_by_name(modules, recording, spoil, named):
    native, _ = modules
    spoil(recording)
    with pytest.raises(RuntimeError) as error:
        native.Replay(str(recording), configuration=NO_BACK_END)
    assert type(error.value) is RuntimeError
    assert str(error.value).startswith("Orvanta error: ") and named in str(error.value)


@pytest.mark.parametrize("spoil", [
    lambda f: append_lines(f, "\x00\xff garbage", "{nonsense"),
    lambda f: append_lines(f, '{"sensor":{"type":"accelerometer","values":[1]},"time":0.3}'),
    lambda f: append_lines(f, '{"sensor":{"type":"gyroscope","values":[1e308,0,0]},"time":0.3}'),
    lambda f: append_lines(f, '{"sensor":{"type":"gyroscope","values":[0,0,0]},"time":-5}'),
    lambda f: append_lines(f, '{"frames":[{"cameraInd":7,"colorFormat":"gray","height":32,"width":48}],"number":7,'
                              '"time":0.3}'),
    lambda f: (f / "frames1" / "00000003.png").unlink(),
    lambda f: (f / "frames1" / "00000003.png").write_bytes(b"not a png"),
    lambda f: (f / "data.jsonl").write_text(""),
])
def test_broken_recorded_input_ends_the_run_or_is_skipped_never_worse(modules, recording, spoil):
    # Whether the replay refuses such input, stops at it or skips it is its
    # own choice; Python sees a normal end or RuntimeError "Orvanta error: ...".
    native, _ = modules
    spoil(recording)
    try:
        replay = native.Replay(str(recording), configuration=NO_BACK_END)
        replay.setPlaybackSpeed(-1.0)
        replay.runReplay()
        replay.close()
    except RuntimeError as error:
        assert type(error) is RuntimeError and str(error).startswith("Orvanta error: ")


def test_configuration_reaches_the_session_without_injected_keys(modules, recording):
    native, _ = modules
    # Injected, the second line would turn on a feature this build refuses.
    replay = native.Replay(str(recording), configuration={**NO_BACK_END, "featureSetOption": "x\nvpsMapPath: m"})
    replay.close()
    with pytest.raises(RuntimeError, match="vpsMapPath"):
        native.Replay(str(recording), configuration={**NO_BACK_END, "vpsMapPath": "m"})


def test_folder_configuration_is_read_unless_ignored(modules, recording):
    native, _ = modules
    (recording / "vio_config.yaml").write_text("vpsMapPath: m\n")
    with pytest.raises(RuntimeError, match="vpsMapPath"):
        native.Replay(str(recording), configuration=NO_BACK_END)
    native.Replay(str(recording), configuration=NO_BACK_END, ignoreFolderConfiguration=True).close()


@pytest.mark.parametrize("build", [
    lambda n, f: n.Replay(f, lambda out: None, configuration=NO_BACK_END),
    lambda n, f: n.Replay(f, None, configuration=NO_BACK_END),
    lambda n, f: n.Replay(f, mapperCallback=lambda out: None, configuration=NO_BACK_END),
    lambda n, f: n.Replay(folder=f.encode(), configuration=NO_BACK_END, startTime=0, stopTime=0.1),
])
def test_overloads_build_a_replay_that_runs_to_the_end(modules, recording, build):
    native, _ = modules
    replay = build(native, str(recording))
    replay.setPlaybackSpeed(-1.0)
    assert replay.runReplay() is None
    assert replay.runReplay() is None  # finished: returns at once
    replay.close()


def test_a_failure_met_while_replaying_is_raised_by_run_replay(modules, recording):
    native, _ = modules
    # A frame of another size than the calibration's stops the session.
    cv2.imwrite(str(recording / "frames1" / "00000003.png"), np.zeros((64, 96), np.uint8))
    replay = native.Replay(str(recording), configuration=NO_BACK_END)
    replay.setPlaybackSpeed(-1.0)
    with pytest.raises(RuntimeError, match=r"^Orvanta error: Camera #0 frame resolution 96x64 does not match .*48"):
        replay.runReplay()
    replay.close()  # reported once
    assert replay.runReplay() is None


ELSEWHERE = ("Orvanta error: The replay is already running on another thread (runReplay() or replayOneLine()); a "
             "replay runs on one thread at a time.")
OWN_THREAD = ("Orvanta error: The replay is already running on its own thread (startReplay()); a replay runs on one "
              "thread at a time.")


def test_a_second_run_while_run_replay_runs_is_refused(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=300, lineSeconds=0.001)
    running = threading.Event()
    tags = []

    def callback(out):
        tags.append(out.tag)
        running.set()

    replay.setOutputCallback(callback)
    runner = threading.Thread(target=replay.runReplay)
    runner.start()
    try:
        assert running.wait(10)
        for second_run in (replay.startReplay, replay.runReplay):
            with pytest.raises(RuntimeError) as error:
                second_run()
            assert str(error.value) == ELSEWHERE
    finally:
        runner.join()
    assert tags == list(range(300))  # the first run went on unharmed


def test_run_replay_while_the_replay_runs_on_its_own_thread_is_refused(modules, recording):
    native, _ = modules
    replay = native.Replay(str(recording))
    replay.setPlaybackSpeed(0.1)  # the recording's 0.2 s take 2 s
    first = threading.Event()
    replay.setOutputCallback(lambda out: first.set())
    replay.startReplay()
    try:
        assert first.wait(10)
        with pytest.raises(RuntimeError) as error:
            replay.runReplay()
        assert str(error.value) == OWN_THREAD
    finally:
        replay.close()


def test_callbacks_run_on_the_engine_thread(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=20, cameras=2)
    seen = []
    replay.setOutputCallback(lambda out: seen.append((threading.get_ident(), out.tag, out.pose.asMatrix().shape)))
    frames = []
    replay.setExtendedOutputCallback(lambda out, fs: frames.append([(f.index, f.image.toArray().shape) for f in fs]))
    play_to_the_end(replay, state, 20)
    assert [tag for _, tag, _ in seen] == list(range(20))
    assert {thread for thread, _, _ in seen} != {threading.get_ident()}
    assert frames[0] == [(0, (2, 4)), (1, (2, 4))] and len(frames) == 20


def test_a_raising_callback_is_reported_and_delivery_goes_on(modules, monkeypatch):
    _, testing = modules
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info))
    replay, state = testing.scriptedReplay(lines=5)
    calls = []

    def callback(out):
        calls.append(out.tag)
        raise ValueError(f"bad output {out.tag}")

    replay.setOutputCallback(callback)
    play_to_the_end(replay, state, 5)
    assert calls == [0, 1, 2, 3, 4]
    assert [str(info.exc_value) for info in reported] == [f"bad output {i}" for i in range(5)]
    assert reported[0].exc_traceback is not None and reported[0].object is callback


def test_traceback_of_a_raising_callback_reaches_standard_error():
    result = run_python(
        "import orvanta_native_testing as t\n"
        "r, s = t.scriptedReplay(lines=3)\n"
        "def cb(out):\n    raise KeyError('lost')\n"
        "r.setOutputCallback(cb); r.runReplay(); r.close(); print('delivered', s.outputsDelivered)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "delivered 3"
    assert result.stderr.count("Traceback (most recent call last)") == 3
    assert "KeyError: 'lost'" in result.stderr


def test_none_removes_a_callback(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=6, lineSeconds=0.002)
    seen = []
    replay.setOutputCallback(seen.append)
    replay.setOutputCallback(None)
    replay.setExtendedOutputCallback(None)
    replay.runReplay()
    assert seen == [] and state.outputsDelivered == 6


def test_callbacks_change_while_the_replay_runs(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=200, lineSeconds=0.001)
    first, second = [], []
    replay.setOutputCallback(lambda out: first.append(out.tag))
    replay.startReplay()
    while not first:
        time.sleep(0.001)
    replay.setOutputCallback(lambda out: second.append(out.tag))
    while state.outputsDelivered < 200:
        time.sleep(0.001)
    replay.close()
    assert first and second and first[-1] < second[0]
    assert first + second == list(range(first[0], 200))


def test_a_new_kind_of_callback_after_the_start_is_refused(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=3)
    replay.startReplay()
    with pytest.raises(RuntimeError, match="before the replay starts"):
        replay.setExtendedOutputCallback(lambda out, frames: None)
    replay.close()


def test_ctrl_c_stops_run_replay_after_the_current_line_and_it_continues(modules):
    _, testing = modules
    replay, state = testing.scriptedReplay(lines=400, lineSeconds=0.002)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            replay.runReplay()
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    stopped_at = state.linesReplayed
    assert 0 < stopped_at < 400
    assert not state.closed
    replay.runReplay()
    assert state.linesReplayed == 400


def test_destroying_a_replay_while_its_callback_waits_for_the_lock_does_not_hang():
    code = (
        "import threading, orvanta_native_testing as t\n"
        "r, s = t.scriptedReplay(lines=100000)\n"
        "first = threading.Event()\n"
        "def cb(out):\n    first.set()\n"
        "r.setOutputCallback(cb)\n"
        "r.startReplay()\n"
        "first.wait()\n"
        "x = 0\n"
        "for i in range(200000): x += i\n"  # holds the lock while the thread wants it
        "del r\n"
        "print('destroyed', s.destroyed, s.closed)\n")
    result = run_python(code, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["destroyed", "True", "True"]


def pose_values(pose):
    return (pose.time, pose.position.x, pose.position.y, pose.position.z, pose.orientation.x, pose.orientation.y,
            pose.orientation.z, pose.orientation.w)


def camera_pose_values(camera_pose):
    v = camera_pose.velocity
    return pose_values(camera_pose.pose) + (v.x, v.y, v.z)


def test_outputs_and_frames_kept_by_python_keep_their_own_values(modules):
    # The scripted replay rewrites one output and one image per camera on
    # every line, as the engine reuses its pooled objects; what Python kept
    # must still read as the line that delivered it.
    native, testing = modules
    lines = 150
    replay, state = testing.scriptedReplay(lines=lines, cameras=2, globalPose=True)
    kept, frames = [], []
    replay.setOutputCallback(kept.append)
    replay.setExtendedOutputCallback(lambda out, fs: frames.append(fs))
    replay.runReplay()
    del replay
    gc.collect()
    origins = [native.WgsCoordinates(), native.WgsCoordinates()]
    origins[1].latitude, origins[1].longitude = 60.001, 24.999
    assert [out.tag for out in kept] == list(range(lines))
    for line, out in enumerate(kept):
        fresh = testing.makeOutput(time=line * 0.1, trail=2, cameras=2, tag=line, globalPose=True)
        assert out.asJson() == fresh.asJson()
        assert out.status == fresh.status
        assert pose_values(out.pose) == pose_values(fresh.pose)
        assert [pose_values(p) for p in out.poseTrail] == [pose_values(p) for p in fresh.poseTrail]
        np.testing.assert_array_equal(out.positionCovariance, fresh.positionCovariance)
        for index in (0, 1):
            assert camera_pose_values(out.getCameraPose(index)) == camera_pose_values(fresh.getCameraPose(index))
        with pytest.raises(IndexError, match="invalid vector subscript"):
            out.getCameraPose(2)
        g, expected = out.globalPose, fresh.globalPose
        assert g.coordinates.latitude == expected.coordinates.latitude
        assert g.enuPositionCovariance == expected.enuPositionCovariance
        for origin in origins:
            for index in (0, 1):
                assert camera_pose_values(g.getEnuCameraPose(index, origin)) == pytest.approx(
                    camera_pose_values(expected.getEnuCameraPose(index, origin)), rel=1e-12, abs=1e-9)
        with pytest.raises(IndexError, match="invalid vector subscript"):
            g.getEnuCameraPose(2, origins[0])
    assert len(frames) == lines
    for line, pair in enumerate(frames):
        assert [frame.index for frame in pair] == [0, 1]
        for frame in pair:
            assert frame.image.toArray().tolist() == [[line % 256] * 4] * 2


def test_a_replay_left_running_is_closed_before_the_interpreter_exits():
    # Exit handlers run last registered first: this one runs after the module's.
    result = run_python(
        "import atexit\n"
        "atexit.register(lambda: print('closed at exit', s.closed))\n"
        "import orvanta_native_testing as t\n"
        "r, s = t.scriptedReplay(lines=10**7)\n"
        "r.setOutputCallback(lambda out: out.pose)\n"
        "r.startReplay()\n"
        "while s.outputsDelivered < 10: pass\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "closed at exit True"
