"""Calibration targets for synthetic calibration recordings: their corner layouts (the ids the
calibration tool gives them) and their printed brightness on the target plane (metres, z = 0).

An AprilGrid uses the 36h11 codes of the installed AprilTag library, read at run time, drawn
with a 2-bit black border; a tag's top row lies at its largest y, so the printed side faces +z
and a viewer there sees x to the right and y up.

A printed grid has a black square of the gap's size at every crossing of the gaps, touching the
four tag corners around it diagonally (`crossing_squares`). The squares are off by default; the
calibration tool finds the tags and their corners with and without them.
"""
import ctypes
import ctypes.util
import json
from dataclasses import dataclass

import numpy as np


class _Family(ctypes.Structure):
    _fields_ = [("ncodes", ctypes.c_uint32), ("codes", ctypes.POINTER(ctypes.c_uint64)),
                ("width_at_border", ctypes.c_int), ("total_width", ctypes.c_int),
                ("reversed_border", ctypes.c_bool), ("nbits", ctypes.c_uint32),
                ("bit_x", ctypes.POINTER(ctypes.c_uint32)), ("bit_y", ctypes.POINTER(ctypes.c_uint32)),
                ("h", ctypes.c_uint32), ("name", ctypes.c_char_p), ("impl", ctypes.c_void_p)]


@dataclass(frozen=True)
class TagFamily:
    codes: tuple
    bit_x: tuple  # cell of bit i (most significant first), from the outer black corner
    bit_y: tuple
    cells: int  # cells across the black border's outer edge


def tag36h11(black_border_bits=2):
    """The installed library's 36h11 family, laid out for the given black border width."""
    name = ctypes.util.find_library("apriltag") or "libapriltag.so.3"
    library = ctypes.CDLL(name)
    library.tag36h11_create.restype = ctypes.POINTER(_Family)
    library.tag36h11_destroy.argtypes = [ctypes.POINTER(_Family)]
    family = library.tag36h11_create()
    try:
        f = family.contents
        extra = black_border_bits - 1
        return TagFamily(codes=tuple(f.codes[i] for i in range(f.ncodes)),
                         bit_x=tuple(f.bit_x[i] + extra for i in range(f.nbits)),
                         bit_y=tuple(f.bit_y[i] + extra for i in range(f.nbits)),
                         cells=f.width_at_border + 2 * extra)
    finally:
        library.tag36h11_destroy(family)


class AprilGrid:
    kind = "aprilgrid"

    def __init__(self, cols=6, rows=6, tag_size=0.05, tag_spacing=0.3, crossing_squares=False):
        self.cols, self.rows, self.tag_size, self.tag_spacing = cols, rows, tag_size, tag_spacing
        self.crossing_squares = crossing_squares
        family = tag36h11()
        if cols * rows > len(family.codes):
            raise ValueError("more tags than codes in the family")
        n = family.cells
        # cell brightness of every tag: [tag, row from the tag's top, column]
        self.cells = np.zeros((cols * rows, n, n))
        for tag in range(cols * rows):
            code = family.codes[tag]
            for i, (x, y) in enumerate(zip(family.bit_x, family.bit_y)):
                self.cells[tag, y, x] = (code >> (len(family.bit_x) - 1 - i)) & 1
        self._raster = self._cell_raster()

    def definition(self):
        return {"type": "aprilgrid", "tagCols": self.cols, "tagRows": self.rows,
                "tagSize": self.tag_size, "tagSpacing": self.tag_spacing}

    def corners(self):
        """Corner id 4 t + k of tag t = r cols + c: origin, +x, far corner, +y."""
        s, step = self.tag_size, self.tag_size * (1.0 + self.tag_spacing)
        points = []
        for r in range(self.rows):
            for c in range(self.cols):
                x0, y0 = c * step, r * step
                points += [(x0, y0), (x0 + s, y0), (x0 + s, y0 + s), (x0, y0 + s)]
        return np.array([(x, y, 0.0) for x, y in points])

    def centre(self):
        step = self.tag_size * (1.0 + self.tag_spacing)
        return np.array([(self.cols * step - self.tag_size * self.tag_spacing) / 2,
                         (self.rows * step - self.tag_size * self.tag_spacing) / 2, 0.0])

    def brightness(self, x, y):
        s, step = self.tag_size, self.tag_size * (1.0 + self.tag_spacing)
        gap = s * self.tag_spacing
        n = self.cells.shape[1]
        outside = (x < -gap) | (y < -gap) | (x > self.cols * step) | (y > self.rows * step)
        if self._raster is not None:
            # The gaps are whole cells: the grid is one raster of cells from (-gap, -gap).
            cell = s / n
            last = np.array(self._raster.shape) - 1
            i = np.clip(np.floor((y + gap) / cell).astype(int), 0, last[0])
            j = np.clip(np.floor((x + gap) / cell).astype(int), 0, last[1])
            return np.where(outside, 0.5, self._raster[i, j])
        c, r = np.floor(x / step).astype(int), np.floor(y / step).astype(int)
        u, w = x - c * step, y - r * step
        inside = (c >= 0) & (r >= 0) & (c < self.cols) & (r < self.rows) & (u < s) & (w < s)
        tag = np.where(inside, r * self.cols + c, 0)
        cell_x = np.clip((u / s * n).astype(int), 0, n - 1)
        cell_y = np.clip(n - 1 - (w / s * n).astype(int), 0, n - 1)
        crossing = (u >= s) & (w >= s) & self.crossing_squares  # in a gap along both axes
        value = np.where(inside, self.cells[tag, cell_y, cell_x], np.where(crossing, 0.0, 1.0))
        return np.where(outside, 0.5, value)

    def _cell_raster(self):
        """Brightness per cell (row = y, column = x) when the gap is a whole number of cells,
        else None."""
        n = self.cells.shape[1]
        gap_cells = self.tag_spacing * n
        if abs(gap_cells - round(gap_cells)) > 1e-9 or round(gap_cells) < 1:
            return None
        gap_cells = int(round(gap_cells))
        step = n + gap_cells
        raster = np.ones((self.rows * step + gap_cells, self.cols * step + gap_cells))
        if self.crossing_squares:
            gaps = [np.concatenate([np.arange(i * step, i * step + gap_cells) for i in range(count + 1)])
                    for count in (self.rows, self.cols)]
            raster[np.ix_(*gaps)] = 0.0
        for r in range(self.rows):
            for c in range(self.cols):
                top, left = gap_cells + r * step, gap_cells + c * step
                # cells[tag] counts rows from the tag's top, which lies at its largest y
                raster[top:top + n, left:left + n] = self.cells[r * self.cols + c][::-1]
        return raster


class Checkerboard:
    """cols x rows inner corners; corner j + i cols at (j, i) times the spacing; square (i, j),
    from corner (j, i) to (j + 1, i + 1), is black when i + j is even, so the square diagonally
    beyond corner 0 is black. OpenCV numbers a board with cols + rows odd (a half turn would swap
    its colours) exactly this way in every view from -z; one with cols + rows even, from
    either end."""
    kind = "checkerboard"

    def __init__(self, cols=8, rows=5, spacing=0.04):
        self.cols, self.rows, self.spacing = cols, rows, spacing

    def definition(self):
        return {"type": "checkerboard", "targetCols": self.cols, "targetRows": self.rows,
                "rowSpacingMeters": self.spacing, "colSpacingMeters": self.spacing}

    def corners(self):
        return np.array([(j * self.spacing, i * self.spacing, 0.0)
                         for i in range(self.rows) for j in range(self.cols)])

    def centre(self):
        return np.array([(self.cols - 1) * self.spacing / 2, (self.rows - 1) * self.spacing / 2, 0.0])

    def brightness(self, x, y):
        i, j = np.floor(y / self.spacing).astype(int), np.floor(x / self.spacing).astype(int)
        board = (i >= -1) & (j >= -1) & (i < self.rows) & (j < self.cols)
        return np.where(board & ((i + j) % 2 == 0), 0.0, 1.0)


class CircleGrid:
    """Asymmetric grid, `rows` centres across (W) by `cols` rows (H); centre r W + c at
    (r d / 2, c d + d / 2 for odd r); discs of radius d / 4."""
    kind = "circlegrid"

    def __init__(self, rows=4, cols=11, distance=0.04):
        self.width, self.height, self.distance = rows, cols, distance

    def definition(self):
        return {"type": "circlegrid", "rows": self.width, "cols": self.height,
                "pointDistanceMeters": self.distance}

    def corners(self):
        d = self.distance
        return np.array([(r * d / 2, c * d + (d / 2 if r % 2 else 0.0), 0.0)
                         for r in range(self.height) for c in range(self.width)])

    def centre(self):
        points = self.corners()
        return (points.min(axis=0) + points.max(axis=0)) / 2

    def brightness(self, x, y):
        # Discs of neighbouring rows are d / 2 apart in x and d / 4 wide: only the row nearest in
        # x, and in it the centre nearest in y, can hold the point.
        d = self.distance
        r = np.clip(np.rint(x / (d / 2)), 0, self.height - 1)
        offset = np.where(r % 2 == 1, d / 2, 0.0)
        c = np.clip(np.rint((y - offset) / d), 0, self.width - 1)
        inside = (x - r * d / 2) ** 2 + (y - offset - c * d) ** 2 < (d / 4) ** 2
        return np.where(inside, 0.0, 1.0)


TARGETS = {"aprilgrid": AprilGrid, "checkerboard": Checkerboard, "circlegrid": CircleGrid}


def definition_text(target):
    return json.dumps(target.definition())
