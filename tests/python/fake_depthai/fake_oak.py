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
