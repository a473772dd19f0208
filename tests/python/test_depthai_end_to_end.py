"""A session of the camera plug-in, started from Python on the FAKE depthai
device of tests/python/fake_depthai, fed a synthetic recording by that fake:
its outputs against ground truth, and automatic exposure closing the loop
through the "control" stream of a simulated camera."""

import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

from conftest import BUILD, RECORDINGS
from python_module_support import import_native

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE = pathlib.Path(__file__).resolve().parent / "fake_depthai"
for folder in (FAKE, ROOT / "tools"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

from synthetic import acceptance, evaluate  # noqa: E402

# The plug-in's tracking size at "400p"; a short walk after two seconds still, one ray per pixel
# as the other acceptance walks.
WALK = acceptance.Case("oak-stereo-walk", True, "pinhole", 0.3, seconds=5.0, size=(640, 400),
                       extra=["--video", "png", "--no-distortion"], supersample=1)


@pytest.fixture(scope="module")
def native():
    return import_native()[0]


@pytest.fixture(scope="module")
def walk():
    return acceptance.recording_for(WALK, str(RECORDINGS))


def start_session(native, folder, camera=None, **settings):
    import depthai
    import fake_oak
    depthai.reset()
    device, imu_to_left = fake_oak.synthetic_device(folder, camera)
    # Processing on the polling thread: the fake feeds faster than a camera,
    # and a worker would drop frames it cannot keep up with.
    internal = {"vioThread": "false"}
    # The plug-in's own parameter sets ("wrapper-base", "oak-d", "live").
    configuration = native.depthai.Configuration(useSlam=False, useFeatureTracker=False,
                                                 internalParameters=internal, **settings)
    pipeline = native.depthai.Pipeline(depthai.Pipeline(), configuration)
    pipeline.imuToCameraLeft = imu_to_left
    return device, pipeline.startSession(device)


def run(session, device, messages):
    """Feeds the messages from a thread and keeps every output until the feed
    has ended and no output came for a while. Keeping them all is what a
    program naturally does; the session must not run out of outputs for it."""
    import fake_oak
    fed = []
    stop = threading.Event()
    feeder = threading.Thread(target=lambda: fed.append(fake_oak.feed(device, messages, stop)))
    feeder.start()
    outputs = []
    last = time.monotonic()
    try:
        while feeder.is_alive() or time.monotonic() - last < 2.0:
            output = session.getOutput()
            if output is None:
                time.sleep(0.001)
                continue
            outputs.append(output)
            last = time.monotonic()
    finally:
        stop.set()
        feeder.join()
    return fed[0], outputs


def test_stereo_walk_from_the_fake_device_meets_the_acceptance_bound(native, walk, tmp_path):
    import fake_oak
    device, session = start_session(native, walk)
    with session:
        frames, outputs = run(session, device, fake_oak.recording_messages(walk))
    estimate_path = tmp_path / "outputs.jsonl"
    estimate_path.write_text("".join(output.asJson() + "\n" for output in outputs))
    metrics = acceptance.score(evaluate.read_estimate(str(estimate_path)), evaluate.read_ground_truth(walk))
    print(metrics)
    # As many as a replay of the same recording gives, less the first ten
    # frames that "oak-d" skips (a real camera's first frames are still
    # settling); the next few go into initialisation.
    assert len(outputs) >= frames - 10 - 5
    assert metrics["atePercent"] is not None and metrics["atePercent"] <= WALK.ate_percent_limit
    assert metrics["trackingDelay"] is not None and metrics["trackingDelay"] <= WALK.tracking_delay_limit


def test_automatic_exposure_brightens_a_dark_camera_through_the_control_stream(native, walk):
    import depthai
    import fake_oak
    # The recording's images seen by a camera that gets a fifth of the light
    # at the starting setting, and more in proportion to exposure x gain.
    camera = depthai.SimulatedCamera(0.2 / (3000 * 500))
    seen = []

    def exposed(number, left, right):
        scale = camera.scene * camera.exposure * camera.gain
        left, right = [np.clip(image * scale, 0, 255).astype(np.uint8) for image in (left, right)]
        seen.append(float(left[20:-20, 20:-20].mean()))
        return left, right

    device, session = start_session(native, walk, camera=camera, useVioAutoExposure=True)
    with session:
        frames, outputs = run(session, device, fake_oak.recording_messages(walk, frames_from=exposed))
    sent = device.inputQueues["orvanta_control"].sent
    assert sent[0] == (3000, 500), "the starting setting"
    assert seen[0] < 40
    assert abs(np.mean(seen[-10:]) - 150) < 20, seen
    # Settled: a handful of commands, not one per frame.
    assert 2 < len(sent) < frames / 3
    # Frames were held back until the exposure settled, then flowed.
    assert 0 < len(outputs) < frames
    assert len(outputs) > frames / 2


# A program that runs a session whose output queue blocks when full (as the
# "offline-mapping" set has it) and holds two outputs: while nobody reads, the
# engine waits inside the device's IMU input. READ: after a pause the program
# reads every output until the feed ends; otherwise it closes without reading.
BLOCKING_QUEUE_PROGRAM = r"""
import sys, threading, time
folder, read = sys.argv[1], sys.argv[2] == "read"
import orvanta_native as native, depthai, fake_oak
depthai.reset()
device, imu_to_left = fake_oak.synthetic_device(folder)
internal = {"vioThread": "false", "outputQueueDropOldest": "false", "vioOutputQueueSize": "2"}
configuration = native.depthai.Configuration(useSlam=False, useFeatureTracker=False, internalParameters=internal)
pipeline = native.depthai.Pipeline(depthai.Pipeline(), configuration)
pipeline.imuToCameraLeft = imu_to_left
session = pipeline.startSession(device)
stop = threading.Event()
fed = []
messages = fake_oak.recording_messages(folder, until=3.0)
feeder = threading.Thread(target=lambda: fed.append(fake_oak.feed(device, messages, stop)))
feeder.start()
time.sleep(2.0)
outputs = 0
last = time.monotonic()
while read and (feeder.is_alive() or time.monotonic() - last < 2.0):
    if session.getOutput() is None:
        time.sleep(0.001)
        continue
    outputs += 1
    last = time.monotonic()
stop.set()
feeder.join()
session.close()
print("fed", fed[0], "read", outputs, flush=True)
"""


@pytest.mark.parametrize("read", [True, False], ids=["read-after-a-pause", "close-unread"])
def test_a_full_blocking_output_queue_neither_stalls_python_nor_close(native, walk, read):
    """The engine waits for a reader inside the device's IMU input: Python
    threads (the reader, the feeder) must still run, and close() must end the
    wait. A stalled program is killed after the time limit."""
    import subprocess
    from conftest import MODULE_DIR
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(FAKE), str(ROOT / "tools")]))
    try:
        run = subprocess.run([sys.executable, "-c", BLOCKING_QUEUE_PROGRAM, str(walk), "read" if read else "close"],
                             capture_output=True, text=True, env=environment, timeout=120)
    except subprocess.TimeoutExpired as stalled:
        pytest.fail("the session stalled: %s" % (stalled.stderr or b"")[-2000:])
    assert run.returncode == 0, run.stderr[-2000:]
    words = run.stdout.split()
    fed, outputs = int(words[1]), int(words[3])
    if read:
        # Nothing is dropped: every frame but the ones "oak-d" skips and the
        # few of initialisation comes out.
        assert fed > 40 and outputs >= fed - 10 - 5, run.stdout
    else:
        assert outputs == 0 and fed < 40, run.stdout
