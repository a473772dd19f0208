"""A strict reader of the binary map file (map.bin), independent of the engine's own, for the tests
that check what a session saved.

The file is little-endian: the version text, the descriptors, the map points with their descriptor
observations, the cameras and the key frames (poses, the link to the previous key frame,
observations, loop closures, point cloud and prior markers). Every stored value is kept in file
order in `MapFile.values` as (label, value): integers as ints, floating-point values as their raw
bytes (so that equality is bit for bit) and poses as 4 x 4 matrices. The file must end where the
last key frame ends.
"""

import struct
from dataclasses import dataclass, field

import numpy as np

LINK_WEIGHTS = 18


class MapFileError(Exception):
    pass


@dataclass
class KeyFrame:
    time: float
    pose: np.ndarray  # camera to map, 4 x 4
    observed: list


@dataclass
class MapFile:
    version: str
    values: list = field(default_factory=list)
    key_frames: dict = field(default_factory=dict)  # id -> KeyFrame, in file order
    map_points: dict = field(default_factory=dict)  # id -> position (3 doubles)
    camera_ids: list = field(default_factory=list)


class _Reader:
    def __init__(self, data):
        self.data, self.at, self.values = data, 0, []

    def take(self, count):
        if count < 0 or self.at + count > len(self.data):
            raise MapFileError(f"the file ends at byte {len(self.data)}, {count} more wanted at {self.at}")
        piece = self.data[self.at:self.at + count]
        self.at += count
        return piece

    def int32(self, label):
        value = struct.unpack("<i", self.take(4))[0]
        self.values.append((label, value))
        return value

    def count(self, label):
        value = self.int32(label)
        if value < 0:
            raise MapFileError(f"negative {label} {value}")
        return value

    def byte(self, label):
        value = self.take(1)[0]
        if value not in (0, 1):
            raise MapFileError(f"{label} flag {value}")
        self.values.append((label, value))
        return value

    def raw(self, label, size, count=1):
        piece = self.take(size * count)
        self.values.append((label, piece))
        return piece

    def float64s(self, label, count):
        return np.frombuffer(self.raw(label, 8, count), dtype="<f8")

    def pose(self, label):
        # Column-major 4 x 4.
        matrix = np.frombuffer(self.take(16 * 8), dtype="<f8").reshape(4, 4).T.copy()
        self.values.append((label, matrix))
        return matrix


def read_map_file(path):
    with open(path, "rb") as stream:
        r = _Reader(stream.read())
    length = r.count("version length")
    version = "".join(chr(r.int32("version character") & 0xFF) for _ in range(length))
    result = MapFile(version)

    descriptor_size = r.count("descriptor size")
    descriptors = r.count("descriptor count")
    for i in range(descriptors):
        if r.int32("descriptor index") != i + 1:
            raise MapFileError("descriptors out of order")
        r.raw("descriptor", descriptor_size)

    for _ in range(r.count("map point count")):
        point_id = r.int32("map point id")
        result.map_points[point_id] = r.float64s("map point position", 3)
        for _ in range(r.count("descriptor observation count")):
            if not 1 <= r.int32("descriptor observation index") <= descriptors:
                raise MapFileError("a descriptor observation names no descriptor")
            r.raw("descriptor observation values", 4, 4)

    for _ in range(r.count("camera count")):
        result.camera_ids.append(r.int32("camera id"))
        r.pose("camera pose")
        r.int32("camera model")
        r.raw("camera parameters", 8, r.count("camera parameter count"))

    for _ in range(r.count("key frame count")):
        key_frame_id = r.int32("key frame id")
        time = struct.unpack("<d", r.raw("key frame time", 8))[0]
        pose = r.pose("key frame pose")
        r.pose("key frame odometry pose")
        r.int32("previous key frame id")
        if r.int32("previous key frame link") not in (0, 1):
            raise MapFileError("link flag")
        if r.values[-1][1] == 1:
            r.pose("link pose")
            r.raw("link weights", 4, LINK_WEIGHTS)
        observed = []
        for _ in range(r.count("observation count")):
            r.raw("observation depth", 4)
            r.byte("observation uses depth")
            observed.append(r.int32("observed map point id"))
            for _ in range(r.count("measurement count")):
                r.int32("measurement camera id")
                r.raw("measurement pixel", 4, 2)
        for _ in range(r.count("loop closure count")):
            r.int32("loop closure from")
            r.int32("loop closure to")
            r.pose("loop closure pose")
            r.raw("loop closure weights", 4, LINK_WEIGHTS)
        for what, size in (("cloud positions", 12), ("cloud normals", 12), ("cloud colours", 3)):
            r.raw(what, size, r.count(what + " count"))
        if r.byte("absolute prior"):
            r.raw("absolute prior time and position", 8, 1 + 3 + 9)
            r.byte("absolute prior has orientation")
            r.raw("absolute prior orientation", 8, 4 + 9)
        for marker in ("odometry pose prior", "velocity prior", "velocity and bias prior"):
            r.byte(marker)
        if key_frame_id in result.key_frames:
            raise MapFileError(f"key frame {key_frame_id} twice")
        result.key_frames[key_frame_id] = KeyFrame(time, pose, observed)

    if r.at != len(r.data):
        raise MapFileError(f"{len(r.data) - r.at} bytes after the last key frame")
    result.values = r.values
    return result
