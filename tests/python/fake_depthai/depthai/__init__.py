"""A FAKE of the `depthai` package, for the camera plug-in's tests only.

No OAK device and no real `depthai` package are used anywhere in this project's
tests. This module offers exactly the names the plug-in calls and reads, and
nothing more: an unknown attribute is an AttributeError, so a misspelt call in
the plug-in fails its test. Pipeline nodes record every setter call and every
link into one call log, `CALLS`, that the tests read; devices hand out scripted
queues, calibration handlers answer from the numbers a test gives them.

Call log entries are tuples:
  ("create", node label)                     a node made on a Pipeline
  ("call", receiver label, method, args)     a setter on a node or its config
  ("link", output label, input label)        an output linked to an input
  ("getOutputQueue", stream, maxSize, blocking)
  ("has", stream) / ("get", stream)          queue reads
Labels are "<Kind>#<n>" for nodes (n counts from 1 per kind) and
"<node label>.<port>" for ports; Script ports are "<label>.inputs[<name>]".
"""

import collections
import datetime

CALLS = []
_counters = collections.Counter()
# Message and queue calls by method name, counted while COUNTING is true
# (the benchmark's calls per frame group).
COUNTS = collections.Counter()
COUNTING = False


def _count(name):
    if COUNTING:
        COUNTS[name] += 1


def reset():
    """Empties the call log and restarts the node numbering."""
    CALLS.clear()
    _counters.clear()


class _EnumValue:
    def __init__(self, kind, name, value):
        self.kind = kind
        self.name = name
        self.value = value

    def __int__(self):
        return self.value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "%s.%s" % (self.kind, self.name)


def _enum(kind, names):
    namespace = type(kind.split(".")[-1], (), {})
    for value, name in enumerate(names):
        setattr(namespace, name, _EnumValue(kind, name, value))
    return namespace


CameraBoardSocket = _enum("CameraBoardSocket", ["CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E"])
UsbSpeed = _enum("UsbSpeed", ["UNKNOWN", "LOW", "FULL", "HIGH", "SUPER", "SUPER_PLUS"])
IMUSensor = _enum("IMUSensor", ["ACCELEROMETER_RAW", "GYROSCOPE_RAW"])


class MonoCameraProperties:
    SensorResolution = _enum("MonoCameraProperties.SensorResolution", ["THE_400_P", "THE_800_P", "THE_1200_P"])


class ColorCameraProperties:
    SensorResolution = _enum("ColorCameraProperties.SensorResolution",
                             ["THE_720_P", "THE_800_P", "THE_1080_P", "THE_1200_P", "THE_4_K"])
    ColorOrder = _enum("ColorCameraProperties.ColorOrder", ["RGB"])


class RawStereoDepthConfig:
    class AlgorithmControl:
        DepthAlign = _enum("RawStereoDepthConfig.AlgorithmControl.DepthAlign", ["RECTIFIED_LEFT"])


class StereoDepthProperties:
    MedianFilter = _enum("StereoDepthProperties.MedianFilter", ["MEDIAN_OFF"])


class VideoEncoderProperties:
    Profile = _enum("VideoEncoderProperties.Profile", ["H264_MAIN"])


class ImgFrame:
    Type = _enum("ImgFrame.Type", ["GRAY8"])


class _Port:
    def __init__(self, label):
        self.label = label

    def link(self, target):
        CALLS.append(("link", self.label, target.label))


class _Receiver:
    """Something whose listed setters record their arguments."""

    def __init__(self, label, setters):
        self._label = label
        self._setters = setters

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._setters:
            raise AttributeError("%s has no attribute %s" % (self._label, name))
        label = self._label

        def record(*args):
            CALLS.append(("call", label, name, args))

        return record


class _PortMap:
    def __init__(self, label):
        self._label = label

    def __getitem__(self, name):
        return _Port("%s[%s]" % (self._label, name))


# Node kind: (ports, setters, {config attribute: its setters})
_KINDS = {
    "IMU": (["out"], ["enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports"], {}),
    "MonoCamera": (["out", "inputControl"], ["setBoardSocket", "setResolution"], {}),
    "ColorCamera": (["isp", "video", "preview", "inputControl"],
                    ["setBoardSocket", "setResolution", "setVideoSize", "setColorOrder", "setPreviewSize"],
                    {"initialControl": []}),
    "ImageManip": (["inputImage", "out"], [], {"initialConfig": ["setFrameType"]}),
    "StereoDepth": (["left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight"],
                    ["setLeftRightCheck", "setSubpixel", "setRectifyEdgeFillColor", "setDepthAlign",
                     "setExtendedDisparity", "setRectification"],
                    {"initialConfig": ["setConfidenceThreshold", "setMedianFilter"]}),
    "FeatureTracker": (["inputImage", "passthroughInputImage", "outputFeatures"], ["setHardwareResources"], {}),
    "Script": ([], ["setScript"], {}),
    "VideoEncoder": (["input", "bitstream"], ["setDefaultProfilePreset"], {}),
    "XLinkIn": (["out"], ["setStreamName"], {}),
    "XLinkOut": (["input"], ["setStreamName", "setMetadataOnly"], {}),
}


class _Node(_Receiver):
    def __init__(self, kind):
        _counters[kind] += 1
        label = "%s#%d" % (kind, _counters[kind])
        ports, setters, configs = _KINDS[kind]
        super().__init__(label, setters)
        self.kind = kind
        for port in ports:
            setattr(self, port, _Port(label + "." + port))
        for name, config_setters in configs.items():
            setattr(self, name, _Receiver(label + "." + name, config_setters))
        if kind == "Script":
            self.inputs = _PortMap(label + ".inputs")
            self.outputs = _PortMap(label + ".outputs")
        CALLS.append(("create", label))


class node:
    class Script:
        pass

    class VideoEncoder:
        pass


class Pipeline:
    def createIMU(self):
        return _Node("IMU")

    def createMonoCamera(self):
        return _Node("MonoCamera")

    def createColorCamera(self):
        return _Node("ColorCamera")

    def createImageManip(self):
        return _Node("ImageManip")

    def createStereoDepth(self):
        return _Node("StereoDepth")

    def createFeatureTracker(self):
        return _Node("FeatureTracker")

    def createXLinkIn(self):
        return _Node("XLinkIn")

    def createXLinkOut(self):
        return _Node("XLinkOut")

    def create(self, kind):
        if kind is node.Script:
            return _Node("Script")
        if kind is node.VideoEncoder:
            return _Node("VideoEncoder")
        raise TypeError("unsupported node kind")


class _Message:
    def __init__(self, t, sequence, exposure=0.0):
        self._t = t
        self._sequence = sequence
        self._exposure = exposure

    def getTimestampDevice(self):
        _count("getTimestampDevice")
        return datetime.timedelta(seconds=self._t)

    def getExposureTime(self):
        _count("getExposureTime")
        return datetime.timedelta(seconds=self._exposure)

    def getSequenceNum(self):
        _count("getSequenceNum")
        return self._sequence


class ImgFrameMessage(_Message):
    """An image message: device time (s), sequence number, exposure (s), size,
    image type name ("RAW8", "NV12", ...) and its bytes (any array-like; read
    back as a flat uint8 numpy array; zeros of width x height when absent)."""

    def __init__(self, t, sequence, exposure=0.0, width=0, height=0, type="RAW8", data=None):
        super().__init__(t, sequence, exposure)
        self._width = width
        self._height = height
        self._type = _EnumValue("ImgFrame.Type", type, 0)
        self._data = data

    def getWidth(self):
        _count("getWidth")
        return self._width

    def getHeight(self):
        _count("getHeight")
        return self._height

    def getType(self):
        _count("getType")
        return self._type

    def getData(self):
        _count("getData")
        import numpy
        if self._data is None:
            self._data = numpy.zeros(self._width * self._height, dtype=numpy.uint8)
        elif not isinstance(self._data, numpy.ndarray) or self._data.dtype != numpy.uint8:
            self._data = numpy.asarray(self._data, dtype=numpy.uint8)
        return self._data.reshape(-1)


class IMUReport:
    """One accelerometer or gyroscope report: device time (s) and x, y, z."""

    def __init__(self, t, x, y, z):
        self._t = t
        self.x = x
        self.y = y
        self.z = z

    def getTimestampDevice(self):
        _count("getTimestampDevice")
        return datetime.timedelta(seconds=self._t)


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData:
    """An IMU message: a list of packets."""

    def __init__(self, packets):
        self.packets = list(packets)


class Point2f:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class CameraControl:
    """A camera-control message; the last manual exposure set on it."""

    def __init__(self):
        self.exposure = None
        self.sensitivity = None

    def setManualExposure(self, exposureTimeUs, sensitivityIso):
        self.exposure = int(exposureTimeUs)
        self.sensitivity = int(sensitivityIso)
        return self


class TrackedFeaturesMessage(_Message):
    """A tracked-features message; `trackedFeatures` is the list given."""

    def __init__(self, t, sequence, features=()):
        super().__init__(t, sequence)
        self._features = list(features)

    @property
    def trackedFeatures(self):
        _count("trackedFeatures")
        return self._features


class Queue:
    """A device output queue: messages pushed by the test, read by has/get."""

    def __init__(self, name):
        self._name = name
        self._messages = collections.deque()
        self.log = True

    def push(self, message):
        self._messages.append(message)

    def __len__(self):
        return len(self._messages)

    def has(self):
        _count("has")
        if self.log:
            CALLS.append(("has", self._name))
        return bool(self._messages)

    def get(self):
        _count("get")
        if self.log:
            CALLS.append(("get", self._name))
        return self._messages.popleft() if self._messages else None


class InputQueue:
    """A device input queue: records the settings of every control message
    sent and applies them to the simulated camera behind it, if any."""

    def __init__(self, name):
        self._name = name
        self.sent = []
        self.camera = None

    def send(self, message):
        self.sent.append((message.exposure, message.sensitivity))
        if self.camera is not None:
            self.camera.apply(message.exposure, message.sensitivity)


class SimulatedCamera:
    """A camera whose image brightness is scene x exposure (us) x gain, capped
    at 255; a control message takes effect on the next image."""

    def __init__(self, scene, exposure=3000, gain=500):
        self.scene = scene
        self.exposure = exposure
        self.gain = gain

    def apply(self, exposure, gain):
        self.exposure = exposure
        self.gain = gain

    def brightness(self):
        return min(255, int(self.scene * self.exposure * self.gain))

    def image(self, width, height, pattern=None):
        """A uniform image at the current brightness, or a pattern (floats
        around 1, height x width) scaled by it."""
        import numpy
        if pattern is None:
            return numpy.full(width * height, self.brightness(), dtype=numpy.uint8)
        return numpy.clip(pattern * self.scene * self.exposure * self.gain, 0, 255).astype(numpy.uint8).reshape(-1)


class CalibrationHandler:
    """Answers from the test's numbers.

    extrinsics: {(from socket int, to socket int): 4x4 nested list, cm}
    intrinsics: {socket int: (3x3 nested list, width, height)}; asked for
                another size, the matrix is scaled to it
    distortion: {socket int: list of numbers}
    """

    def __init__(self, boardName="", extrinsics=None, intrinsics=None, distortion=None, leftRectification=None,
                 rightRectification=None):
        self._board = boardName
        self._extrinsics = extrinsics or {}
        self._intrinsics = intrinsics or {}
        self._distortion = distortion or {}
        identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
        self._left = leftRectification or identity
        self._right = rightRectification or identity

    def getCameraExtrinsics(self, source, target):
        return [list(row) for row in self._extrinsics[(int(source), int(target))]]

    def eepromToJson(self):
        return {"boardName": self._board, "version": 7}

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self._left]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self._right]

    def getCameraIntrinsics(self, socket, width, height):
        matrix, base_width, base_height = self._intrinsics[int(socket)]
        sx = width / base_width
        sy = height / base_height
        return [[matrix[0][0] * sx, matrix[0][1], matrix[0][2] * sx], [0.0, matrix[1][1] * sy, matrix[1][2] * sy],
                [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        return list(self._distortion[int(socket)])


class Device:
    def __init__(self, calibration=None, connected=(), usbSpeed=None, camera=None):
        self._calibration = calibration or CalibrationHandler()
        self._connected = list(connected)
        self._usbSpeed = UsbSpeed.SUPER if usbSpeed is None else usbSpeed
        self.queues = {}
        self.inputQueues = {}
        self.camera = camera

    def getUsbSpeed(self):
        return self._usbSpeed

    def getInputQueue(self, name):
        CALLS.append(("getInputQueue", name))
        queue = self.inputQueues.setdefault(name, InputQueue(name))
        queue.camera = self.camera
        return queue

    def readCalibration(self):
        return self._calibration

    def getConnectedCameras(self):
        return list(self._connected)

    def getOutputQueue(self, name, maxSize, blocking):
        CALLS.append(("getOutputQueue", name, maxSize, blocking))
        return self.queues.setdefault(name, Queue(name))
