"""Scenes: the inside of an axis-aligned box (room, corridor, hall) with textured walls.

The six faces are packed into one texture atlas (float32, grey levels 0..255) with a mip-map
pyramid, so the renderer can sample every face with one remap per level.
"""
from dataclasses import dataclass

import cv2
import numpy as np

MIP_LEVELS = 6
# Faces are padded so that filtered lookups near an edge never reach a neighbouring face.
FACE_PADDING = 2 ** MIP_LEVELS


@dataclass(frozen=True)
class Face:
    axis: int  # the axis of the face normal
    side: int  # 0: the face at the box's low bound on that axis, 1: at the high bound
    origin_x: int  # atlas column of the face's texel (0, 0)
    origin_y: int
    texels_u: int
    texels_v: int

    @property
    def u_axis(self):
        return (self.axis + 1) % 3

    @property
    def v_axis(self):
        return (self.axis + 2) % 3


class BoxScene:
    """Camera and device stay inside [low, high]; the walls are what they see."""

    def __init__(self, low, high, texel_size):
        self.low = np.asarray(low, dtype=float)
        self.high = np.asarray(high, dtype=float)
        if np.any(self.high <= self.low):
            raise ValueError("the scene box is empty")
        self.texel_size = float(texel_size)
        self.faces = []
        extent = self.high - self.low
        cursor_y = 0
        width = 0
        for axis in range(3):
            for side in range(2):
                u, v = (axis + 1) % 3, (axis + 2) % 3
                texels_u = int(np.ceil(extent[u] / self.texel_size))
                texels_v = int(np.ceil(extent[v] / self.texel_size))
                self.faces.append(Face(axis, side, FACE_PADDING, cursor_y + FACE_PADDING,
                                       texels_u, texels_v))
                cursor_y += texels_v + 2 * FACE_PADDING
                width = max(width, texels_u + 2 * FACE_PADDING)
        # Halving must stay exact on every level.
        align = 2 ** MIP_LEVELS
        height = -(-cursor_y // align) * align
        width = -(-width // align) * align
        if max(height, width) >= 32767:
            raise ValueError("the scene is too large for its texel size")
        self.atlas = np.full((height, width), 128.0, dtype=np.float32)
        self._pyramid = None

    def face_index(self, axis, side):
        return 2 * axis + side

    def face_texture(self, face):
        """A writable view of one face's texels (rows along v, columns along u)."""
        return self.atlas[face.origin_y:face.origin_y + face.texels_v,
                          face.origin_x:face.origin_x + face.texels_u]

    def contains(self, points, margin=0.0):
        points = np.asarray(points, dtype=float)
        return np.all((points > self.low + margin) & (points < self.high - margin), axis=-1)

    def texel_coordinates(self, face, points):
        """Atlas coordinates (column, row; texel centres at integers) of points on a face."""
        points = np.asarray(points, dtype=float)
        column = face.origin_x + (points[..., face.u_axis] - self.low[face.u_axis]) / self.texel_size - 0.5
        row = face.origin_y + (points[..., face.v_axis] - self.low[face.v_axis]) / self.texel_size - 0.5
        return column, row

    def face_of_point(self, point, tolerance=1e-9):
        point = np.asarray(point, dtype=float)
        for face in self.faces:
            bound = self.high if face.side else self.low
            if abs(point[face.axis] - bound[face.axis]) < tolerance:
                return face
        raise ValueError("the point does not lie on a wall of the scene")

    def paint_texture(self, rng, shapes_per_square_metre=80.0):
        """Fill every face with a random, corner-rich texture."""
        for face in self.faces:
            view = self.face_texture(face)
            view[:] = random_texture(rng, view.shape, self.texel_size, shapes_per_square_metre)
        self._pyramid = None

    def paint_blob(self, point, sigma_metres, amplitude):
        """Add a Gaussian spot centred exactly on a point of a wall (for projection checks)."""
        face = self.face_of_point(point)
        column, row = self.texel_coordinates(face, point)
        radius = int(np.ceil(5.0 * sigma_metres / self.texel_size))
        c0, r0 = int(round(column)), int(round(row))
        rows, columns = np.mgrid[r0 - radius:r0 + radius + 1, c0 - radius:c0 + radius + 1]
        sigma = sigma_metres / self.texel_size
        spot = amplitude * np.exp(-((columns - column) ** 2 + (rows - row) ** 2) / (2.0 * sigma * sigma))
        self.atlas[rows, columns] += spot.astype(np.float32)
        self._pyramid = None

    def pyramid(self):
        """The atlas and its halved copies; level k samples at (x0 + 0.5) / 2^k - 0.5."""
        if self._pyramid is None:
            self._pad_faces()
            levels = [self.atlas]
            for _ in range(1, MIP_LEVELS):
                previous = levels[-1]
                levels.append(cv2.resize(previous, (previous.shape[1] // 2, previous.shape[0] // 2),
                                         interpolation=cv2.INTER_AREA))
            self._pyramid = levels
        return self._pyramid

    def _pad_faces(self):
        for face in self.faces:
            y, x = face.origin_y - FACE_PADDING, face.origin_x - FACE_PADDING
            inner = self.face_texture(face).copy()
            padded = cv2.copyMakeBorder(inner, FACE_PADDING, FACE_PADDING, FACE_PADDING,
                                        FACE_PADDING, cv2.BORDER_REFLECT)
            self.atlas[y:y + padded.shape[0], x:x + padded.shape[1]] = padded


def random_texture(rng, shape, texel_size, shapes_per_square_metre):
    """Blotchy multi-scale noise overlaid with rectangles, polygons, discs and lines."""
    rows, columns = shape
    texture = np.zeros(shape, dtype=np.float32)
    for cells_per_metre, amplitude in ((0.7, 40.0), (3.0, 25.0), (12.0, 12.0)):
        grid = (max(2, int(rows * texel_size * cells_per_metre) + 2),
                max(2, int(columns * texel_size * cells_per_metre) + 2))
        noise = rng.uniform(-amplitude, amplitude, size=grid).astype(np.float32)
        texture += cv2.resize(noise, (columns, rows), interpolation=cv2.INTER_CUBIC)
    texture += 128.0
    # Shapes are drawn on 8 bits: OpenCV anti-aliases only there.
    texture = np.clip(np.round(texture), 0, 255).astype(np.uint8)
    area = rows * columns * texel_size * texel_size
    count = rng.poisson(shapes_per_square_metre * area)
    centres = rng.uniform([0, 0], [columns, rows], size=(count, 2))
    sizes = np.exp(rng.uniform(np.log(0.02), np.log(0.3), size=count)) / texel_size
    levels = rng.integers(0, 256, size=count)
    kinds = rng.integers(0, 4, size=count)
    angles = rng.uniform(0.0, np.pi, size=count)
    for (cx, cy), size, level, kind, angle in zip(centres, sizes, levels, kinds, angles):
        colour = int(level)
        if kind == 0:
            half = np.array([size, size * rng.uniform(0.3, 1.0)]) / 2.0
            cv2.rectangle(texture, (int(cx - half[0]), int(cy - half[1])),
                          (int(cx + half[0]), int(cy + half[1])), colour, -1)
        elif kind == 1:
            corners = rng.uniform(-size / 2.0, size / 2.0, size=(3 + int(rng.integers(0, 3)), 2))
            polygon = np.round((corners + [cx, cy]) * 16.0).astype(np.int32)
            cv2.fillPoly(texture, [polygon], colour, cv2.LINE_AA, shift=4)
        elif kind == 2:
            cv2.circle(texture, (int(round(cx * 16)), int(round(cy * 16))),
                       int(round(size * 8)), colour, -1, cv2.LINE_AA, shift=4)
        else:
            direction = np.array([np.cos(angle), np.sin(angle)]) * size / 2.0
            start = np.round(([cx, cy] - direction) * 16.0).astype(int)
            end = np.round(([cx, cy] + direction) * 16.0).astype(int)
            thickness = max(1, int(size * 0.08))
            cv2.line(texture, tuple(int(v) for v in start), tuple(int(v) for v in end), colour,
                     thickness, cv2.LINE_AA, shift=4)
    return texture.astype(np.float32)


SCENES = {
    # name: (low corner, high corner, texel size in metres)
    "room": ((-4.0, -3.0, 0.0), (4.0, 3.0, 3.0), 0.005),
    "corridor": ((-2.0, -1.25, 0.0), (28.0, 1.25, 3.0), 0.006),
    "hall": ((-7.0, -5.0, 0.0), (7.0, 5.0, 5.0), 0.008),
}


def build_scene(name, rng, texel_size=None):
    low, high, default_texel = SCENES[name]
    scene = BoxScene(low, high, texel_size or default_texel)
    scene.paint_texture(rng)
    return scene
