"""Ready-made devices and device messages of the FAKE `depthai` module, for
the camera plug-in's tests (C++ programs that embed Python, and pytest).

Nothing here talks to a real device: see depthai/__init__.py.
"""

import depthai

# A device whose cameras are simple to check by hand: 640 x 400 mono
# cameras B and C, 7.5 cm apart, a 1920 x 1080 colour camera A between them.
INTRINSICS = {
    0: ([[1500, 0, 960], [0, 1500, 540], [0, 0, 1]], 1920, 1080),
    1: ([[400, 0, 320], [0, 400, 200], [0, 0, 1]], 640, 400),
    2: ([[401, 0, 321], [0, 402, 199], [0, 0, 1]], 640, 400),
}


def _shift(cm):
    return [[1, 0, 0, cm], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def oak_d(usb_speed=None, camera=None, board="BW1098", intrinsics=None, extrinsics=None, imu_rate=None):
    handler = depthai.CalibrationHandler(
        boardName=board,
        extrinsics=extrinsics or {(1, 2): _shift(-7.5), (0, 2): _shift(3.75), (0, 1): _shift(-3.75)},
        intrinsics=intrinsics or INTRINSICS,
        distortion={socket: [0.0] * 14 for socket in range(5)})
    return depthai.Device(calibration=handler, connected=[0, 1, 2], usbSpeed=usb_speed, camera=camera)


def image(t, sequence, width=640, height=400, value=0, type="RAW8", exposure=0.0, data=None):
    """An image message filled with one value (or the given bytes)."""
    import numpy
    if data is None:
        data = numpy.full(width * height, value, dtype=numpy.uint8)
    return depthai.ImgFrameMessage(t, sequence, exposure, width, height, type, data)


def imu(packets):
    """An IMU message from (t accelerometer, (ax, ay, az), t gyroscope, (gx, gy, gz)) tuples."""
    return depthai.IMUData([
        depthai.IMUPacket(depthai.IMUReport(ta, *a), depthai.IMUReport(tg, *g)) for ta, a, tg, g in packets])


def features(t, sequence, points):
    """A tracked-features message from (id, x, y) tuples."""
    return depthai.TrackedFeaturesMessage(t, sequence, [depthai.TrackedFeature(*p) for p in points])


def push(device, stream, message):
    """Puts a message on the device output queue of a plug-in stream."""
    device.queues.setdefault("orvanta_" + stream, depthai.Queue("orvanta_" + stream)).push(message)


def _read_lines(path):
    import json
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if line:
                yield json.loads(line)


def synthetic_device(folder, camera=None):
    """A device whose stored calibration is that of a synthetic stereo
    recording of tools/synthetic (pinhole, no distortion, cameras 0 and 1 as
    left and right), and the IMU-to-left-camera matrix to give the pipeline.
    The left camera is socket B, the right one socket C."""
    import json
    import os
    with open(os.path.join(folder, "calibration.json"), encoding="utf-8") as stream:
        cameras = json.load(stream)["cameras"]
    import numpy
    imu_to_left = numpy.array(cameras[0]["imuToCamera"], dtype=float)
    imu_to_right = numpy.array(cameras[1]["imuToCamera"], dtype=float)
    left_to_right = imu_to_right @ numpy.linalg.inv(imu_to_left)
    left_to_right[:3, 3] *= 100.0  # the device stores centimetres

    def matrix(c):
        return ([[c["focalLengthX"], 0, c["principalPointX"]], [0, c["focalLengthY"], c["principalPointY"]],
                 [0, 0, 1]], c["imageWidth"], c["imageHeight"])

    intrinsics = {0: INTRINSICS[0], 1: matrix(cameras[0]), 2: matrix(cameras[1])}
    extrinsics = {(1, 2): left_to_right.tolist(), (0, 1): _shift(-3.75), (0, 2): _shift(3.75)}
    device = oak_d(camera=camera, intrinsics=intrinsics, extrinsics=extrinsics)
    return device, imu_to_left.tolist()


def recording_messages(folder, until=None, frames_from=None):
    """The device messages of a synthetic recording (written with --video
    png): per frame, one IMU message holding the packets up to that frame and
    the left and right images, with the frame number as sequence number.
    `frames_from(number, left, right)` may replace the images."""
    import collections
    import os
    import cv2
    gyroscope, accelerometer, frames = {}, {}, []
    for value in _read_lines(os.path.join(folder, "data.jsonl")):
        if until is not None and value.get("time", 0.0) > until:
            break
        sensor = value.get("sensor")
        if sensor and sensor["type"] == "gyroscope":
            gyroscope[value["time"]] = sensor["values"]
        elif sensor and sensor["type"] == "accelerometer":
            accelerometer[value["time"]] = sensor["values"]
        elif "frames" in value:
            frames.append((value["time"], value["number"]))
    pending = collections.deque(sorted(t for t in gyroscope if t in accelerometer))
    for t, number in frames:
        packets = []
        while pending and pending[0] <= t:
            s = pending.popleft()
            packets.append((s, accelerometer[s], s, gyroscope[s]))
        name = "%08d.png" % number
        left = cv2.imread(os.path.join(folder, "frames1", name), cv2.IMREAD_GRAYSCALE)
        right = cv2.imread(os.path.join(folder, "frames2", name), cv2.IMREAD_GRAYSCALE)
        if frames_from is not None:
            left, right = frames_from(number, left, right)
        height, width = left.shape
        yield (imu(packets),
               depthai.ImgFrameMessage(t, number, 0.0, width, height, "RAW8", left.reshape(-1)),
               depthai.ImgFrameMessage(t, number, 0.0, width, height, "RAW8", right.reshape(-1)))


def feed(device, messages, stop=None):
    """Puts (imu, primary, secondary) messages on the device's queues as a
    camera would, each frame only once the one before was taken: the plug-in
    never falls behind however fast it runs. Returns the number of frames."""
    import time
    queues = []
    for stream in ("imu", "primary", "secondary"):
        queue = device.queues.setdefault("orvanta_" + stream, depthai.Queue("orvanta_" + stream))
        queue.log = False
        queues.append(queue)
    count = 0
    for item in messages:
        while len(queues[1]) > 0:
            if stop is not None and stop.is_set():
                return count
            time.sleep(0.0005)
        for queue, message in zip(queues, item):
            queue.push(message)
        count += 1
    return count
