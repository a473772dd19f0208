"""Each ray of the renderer blends the two texture levels around its own level, in proportion to
how close it is to each: checked on a pyramid whose levels are flat and tell apart by their
value, with rays of every kind in one image (both orders of levels, whole levels, the top one)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.render import Renderer  # noqa: E402

LEVEL_VALUES = [10.0, 20.0, 40.0, 80.0]


def flat_pyramid():
    return [np.full((64 >> k, 64 >> k), value, dtype=np.float32) for k, value in enumerate(LEVEL_VALUES)]


@pytest.mark.parametrize("level, expected", [
    (0.0, 10.0),
    (1.0, 20.0),
    (3.0, 80.0),
    (0.5, 15.0),
    (1.25, 0.75 * 20.0 + 0.25 * 40.0),
    (2.75, 0.25 * 40.0 + 0.75 * 80.0),
    # Just short of a whole level: its weight rounds to one in single precision, so the ray
    # takes the upper level alone.
    (np.nextafter(2.0, 0.0), 40.0),
])
def test_a_ray_blends_the_two_levels_around_its_own(level, expected):
    # The ray of interest among rays of other levels, so that each level samples a mix of rays.
    levels = np.array([[0.0, level, 3.0], [1.5, 2.25, level]])
    column = np.full(levels.shape, 20.0)
    row = np.full(levels.shape, 30.0)
    image = Renderer._sample_pyramid(flat_pyramid(), column, row, levels)
    assert image.shape == levels.shape
    assert image[0, 1] == pytest.approx(expected, rel=1e-6)
    assert image[1, 2] == pytest.approx(expected, rel=1e-6)
    assert image[0, 0] == pytest.approx(10.0)
    assert image[0, 2] == pytest.approx(80.0)
    assert image[1, 0] == pytest.approx(30.0)
    assert image[1, 1] == pytest.approx(0.75 * 40.0 + 0.25 * 80.0)
