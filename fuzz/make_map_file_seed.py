"""Writes the relocalisable seed of the map_file fuzz target: a map a session could relocalise
against. 40 points on a wall 3 m ahead, each with one 32-byte (ORB) descriptor, seen by two key
frames 20 cm apart through a pinhole camera, written field by field in the binary map layout.

Run with any Python 3: python3 fuzz/make_map_file_seed.py
"""
import os
import random
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(ROOT, "corpus", "map_file", "relocalisable.bin")
FX, FY, CX, CY = 400.0, 400.0, 320.0, 200.0
DESCRIPTOR_BYTES = 32


def i32(v):
    return struct.pack("<i", v)


def f32(v):
    return struct.pack("<f", v)


def f64(v):
    return struct.pack("<d", v)


def pose(tx, ty, tz):
    # Identity rotation, column-major 4x4.
    columns = [(1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (tx, ty, tz, 1)]
    return b"".join(f64(x) for column in columns for x in column)


def main():
    rng = random.Random(7)
    points = [(rng.uniform(-1.5, 1.5), rng.uniform(-1.0, 1.0), 3.0 + rng.uniform(-0.2, 0.2)) for _ in range(40)]
    key_frames = [(1, 0.0), (2, 0.2)]  # id, x of the camera centre

    out = bytearray()
    out += i32(6) + b"".join(i32(ord(c)) for c in "1.53.1")
    out += i32(DESCRIPTOR_BYTES) + i32(len(points))
    for index in range(1, len(points) + 1):
        out += i32(index) + bytes(rng.randrange(256) for _ in range(DESCRIPTOR_BYTES))
    out += i32(len(points))
    for index, p in enumerate(points, start=1):
        out += i32(index) + f64(p[0]) + f64(p[1]) + f64(p[2])
        norm = sum(c * c for c in p) ** 0.5
        out += i32(1) + i32(index) + f32(p[0] / norm) + f32(p[1] / norm) + f32(p[2] / norm) + f32(1.0)
    out += i32(1) + i32(0) + pose(0, 0, 0) + i32(1) + i32(4) + f64(FX) + f64(FY) + f64(CX) + f64(CY)
    out += i32(len(key_frames))
    for id_, x in key_frames:
        out += i32(id_) + f64(10.0 * id_) + pose(x, 0, 0) + pose(x, 0, 0)
        if id_ == 1:
            out += i32(0) + i32(0)
        else:
            out += i32(1) + i32(1) + pose(0.2, 0, 0) + b"".join(f32(1.0) for _ in range(18))
        out += i32(len(points))
        for index, (px, py, pz) in enumerate(points, start=1):
            dx = px - x
            depth = (dx * dx + py * py + pz * pz) ** 0.5
            u, v = FX * dx / pz + CX, FY * py / pz + CY
            out += f32(depth) + bytes([0]) + i32(index) + i32(1) + i32(0) + f32(u) + f32(v)
        out += i32(0)  # loop closures
        out += i32(0) + i32(0) + i32(0)  # point cloud
        out += bytes(4)  # priors
    with open(OUT, "wb") as f:
        f.write(bytes(out))


if __name__ == "__main__":
    main()
