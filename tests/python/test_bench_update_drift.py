"""The update-drift bench's trend span: the rise of a straight line through 2D residuals over the
samples' times, whatever their offset, order or repeats (a stereo pair shares a time)."""

import pathlib
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_vio_update_drift as update_drift  # noqa: E402


@pytest.mark.parametrize("times, slope, span", [
    ([0, 1, 2, 3], (3.0, -4.0), 15.0),
    ([40, 39, 38, 34, 26], (0.0, 0.1), 1.4),
    ([5, 6, 7, 5, 6, 7], (-0.5, 0.0), 1.0),
    ([5, 5, 5], (1.0, 1.0), 0.0),
    ([5], (1.0, 1.0), 0.0),
])
def test_trend_span_is_the_rise_of_a_straight_line(times, slope, span):
    t = np.array(times, dtype=float)
    residuals = np.array([0.3, -0.7]) + np.outer(t, slope)
    assert update_drift.trend_span(t, residuals) == pytest.approx(span, abs=1e-9)


def test_trend_span_of_noise_alone_is_small_against_a_creep():
    generator = np.random.default_rng(1)
    t = np.arange(20.0)
    noise = generator.normal(0.0, 0.1, (20, 2))
    creep = np.outer(t, (1.4 / 19, 0.0))
    assert update_drift.trend_span(t, noise) < 0.3
    assert update_drift.trend_span(t, noise + creep) == pytest.approx(1.4, abs=0.3)
