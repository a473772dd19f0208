"""The real-time bench's per-span CPU figures: consecutive spans tile the replay, each span's CPU per
frame is what the process and each thread spent in it, and a thread that has ended keeps its time."""

import math
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_slam_real_time as real_time  # noqa: E402


@pytest.mark.parametrize("first, last, expected", [
    (0.0, 60.0, [(0, 20), (20, 40), (40, 60)]),
    (5.0, 64.0, [(5, 25), (25, 45), (45, 64)]),
    # A remainder under half a span joins the span before it; one of half or more stands alone.
    (0.0, 69.0, [(0, 20), (20, 40), (40, 69)]),
    (0.0, 70.0, [(0, 20), (20, 40), (40, 60), (60, 70)]),
    (0.0, 12.0, [(0, 12)]),
    (3.0, 3.0, []),
])
def test_span_edges_cover_the_recording(first, last, expected):
    assert real_time.span_edges(first, last) == pytest.approx(expected)


def ramp_samples(seconds, cpu_ms_per_frame, slam_ms_per_frame, ended_at=None):
    """Samples every 0.5 s of a 20 Hz replay whose process spends cpu_ms_per_frame(t) per frame, of
    which a "slam" thread spends slam_ms_per_frame(t); a "loader" thread spends 1 ms per frame until
    ended_at and then leaves /proc."""
    samples, cpu, slam, loader, frames = [], 0.0, 0.0, 0.0, 0
    t = 0.0
    while t <= seconds + 1e-9:
        threads = {"slam/2": slam / 1000.0}
        if ended_at is None or t <= ended_at:
            threads["loader/3"] = loader / 1000.0
        samples.append((t, cpu / 1000.0, frames, t, threads))
        for _ in range(10):
            cpu += cpu_ms_per_frame(t)
            slam += slam_ms_per_frame(t)
            loader += 1.0 if ended_at is None or t < ended_at else 0.0
            frames += 1
        t += 0.5
    return samples


def test_tiled_spans_give_each_spans_own_cost_and_add_up_to_the_whole():
    # A cost that steps up every 20 s: each span must show its own step, not a blend.
    samples = ramp_samples(80.0, lambda t: 10.0 + math.floor(t / 20.0), lambda t: 4.0 + 0.5 * math.floor(t / 20.0))
    spans = real_time.span_edges(samples[0][3], samples[-1][3])
    figures = real_time.tiled_span_figures(samples, spans)
    assert [f[0] for f in figures] == pytest.approx([10.0, 11.0, 12.0, 13.0])
    assert [f[1]["slam/2"] for f in figures] == pytest.approx([4.0, 4.5, 5.0, 5.5])
    frames = [400, 400, 400, 400]
    whole = 1000.0 * samples[-1][1] / samples[-1][2]
    assert sum(f[0] * n for f, n in zip(figures, frames)) / sum(frames) == pytest.approx(whole)


def test_a_thread_that_ended_keeps_its_time_and_costs_nothing_after():
    samples = ramp_samples(60.0, lambda t: 10.0, lambda t: 4.0, ended_at=30.0)
    figures = real_time.tiled_span_figures(samples, real_time.span_edges(0.0, 60.0))
    assert [f[1]["loader/3"] for f in figures] == pytest.approx([1.0, 0.5, 0.0])


def test_a_span_without_new_frames_has_no_figure():
    # The CPU spent before the first output (the start-up's) counts in no span.
    samples = [(0.0, 0.0, 0, 0.0, {}), (1.0, 0.5, 0, 0.0, {}), (2.0, 1.0, 20, 1.0, {})]
    figures = real_time.tiled_span_figures(samples, [(0.0, 0.0), (0.0, 1.0)])
    assert math.isnan(figures[0][0]) and figures[0][1] == {}
    assert figures[1][0] == pytest.approx(25.0)
