"""The track-truth bench's true tracks are true: each stereo pair triangulates, through the
recording's calibration and the generator's poses, onto one fixed point on a wall of the scene."""

import pathlib
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_vio_track_truth as track_truth  # noqa: E402


def triangulate(rig, poses, pixels):
    """Least-squares meeting point of the two cameras' rays through their pixels."""
    rows, values = [], []
    for rig_camera, pose, pixel in zip(rig.cameras, poses, pixels):
        ray = pose[:3, :3] @ rig_camera.camera.unproject(np.asarray(pixel, dtype=float)[None, :])[0]
        across = np.eye(3) - np.outer(ray, ray)
        rows.append(across)
        values.append(across @ pose[:3, 3])
    return np.linalg.solve(sum(rows), sum(values))


@pytest.mark.parametrize("case", ["walk-stereo", "fisheye-stereo"])
def test_true_tracks_are_fixed_points_on_the_walls(case):
    frames = 30
    _, tracks = track_truth.true_tracks(case, 1, count=40, frames=frames)
    _, rig, _, poses, scene = track_truth.case_geometry(case, 1)
    assert len(tracks) == frames
    seen = {}
    for k, frame in enumerate(tracks):
        assert 30 <= len(frame) <= 40
        for track_id, pixels in frame:
            point = triangulate(rig, poses[k], pixels)
            seen.setdefault(track_id, []).append(point)
            to_wall = np.min(np.abs(np.concatenate([point - scene.low, scene.high - point])))
            assert to_wall < 1e-6
    lived = [np.array(points) for points in seen.values() if len(points) > 1]
    assert lived
    for points in lived:
        assert np.max(np.abs(points - points[0])) < 1e-6


def test_noisy_tracks_scatter_by_their_sigma():
    _, exact = track_truth.true_tracks("walk-stereo", 1, count=40, frames=20)
    _, noisy = track_truth.true_tracks("walk-stereo", 1, count=40, frames=20, sigma=0.5)
    differences = np.array([np.subtract(n[1], e[1]) for a, b in zip(exact, noisy) for e, n in zip(a, b)])
    assert differences.shape[1:] == (2, 2)
    assert abs(np.std(differences) - 0.5) < 0.05
    assert np.max(np.abs(np.mean(differences, axis=0))) < 0.05


def test_lagging_tracks_fall_behind_only_near_the_border():
    frames = 60
    _, exact = track_truth.true_tracks("walk-stereo", 1, frames=frames)
    _, lagging = track_truth.true_tracks("walk-stereo", 1, frames=frames, lag=True)
    options, _, _, _, _ = track_truth.case_geometry("walk-stereo", 1)
    shortfall = {limit: [] for limit, _ in track_truth.BORDER_LAG}
    shortfall[None] = []
    for k in range(1, frames):
        before = {i: (np.array(a[0]), np.array(b[0])) for (i, a), (_, b) in zip(exact[k - 1], lagging[k - 1])}
        for (i, a), (j, b) in zip(exact[k], lagging[k]):
            assert i == j
            if i not in before:
                continue
            true_step = np.array(a[0]) - before[i][0]
            length = np.linalg.norm(true_step)
            if length < 1.0:
                continue
            lagged_step = np.array(b[0]) - before[i][1]
            # Both views keep the same offset: the stereo pair stays a true one.
            assert np.allclose(np.subtract(b[1], b[0]), np.subtract(a[1], a[0]), atol=1e-9)
            share = 1.0 - lagged_step @ true_step / length ** 2
            lag = track_truth.border_lag(before[i][1][None, :], options.width, options.height)[0]
            assert share == pytest.approx(lag, abs=1e-9)
            band = next((limit for limit, value in track_truth.BORDER_LAG if value == lag), None)
            shortfall[band].append(share)
    assert shortfall[None] and max(np.abs(shortfall[None])) < 1e-9
    assert shortfall[track_truth.BORDER_LAG[0][0]]


@pytest.mark.parametrize("name, expected", [("tracked", (False, 0.0)), ("flow", (True, 0.0)), ("true", (True, 0.0)),
                                            ("true-0.3", (True, 0.3)), ("true-lag", (True, 0.0)),
                                            ("engine", (True, 0.0)), ("engine-cut", (True, 0.0))])
def test_feature_streams_are_read(name, expected):
    assert track_truth.parse_stream(name) == expected


@pytest.mark.parametrize("name", ["truth", "true-", "true--1", "true-nan", "true-x", ""])
def test_unknown_feature_streams_are_refused(name):
    with pytest.raises(ValueError, match="^Orvanta error: unknown feature stream"):
        track_truth.parse_stream(name)


def test_logged_tracks_are_scored_against_the_truth_on_their_own_frames():
    """True tracks written as a track log (starting late, its clock shifted) score zero error, on
    the frames they were made for."""
    frames = 40
    captures, tracks = track_truth.true_tracks("walk-stereo", 1, count=30, frames=frames)
    _, _, all_captures, _, _ = track_truth.case_geometry("walk-stereo", 1)
    lines = [(k, captures[k] + 0.25, [(i, {0: views[0], 1: views[1]}) for i, views in tracks[k]])
             for k in range(2, frames)]
    rows, skipped = track_truth.logged_track_errors("walk-stereo", 1, np.asarray(all_captures), lines)
    assert skipped == 0
    assert len(rows) == sum(len(tracks[k]) for k in range(2, frames))
    assert set(rows[:, 0].astype(int)) == set(range(2, frames))
    assert np.max(np.abs(rows[:, 3:5] - rows[:, 5:7])) < 1e-6
    assert np.max(np.abs(rows[:, 9:11] - rows[:, 11:13])) < 1e-6
    assert np.max(rows[:, 2]) > 10, "tracks keep their ids"


def test_window_strength_is_zero_on_flat_ground_and_edges_and_large_on_corners():
    image = np.zeros((60, 60), dtype=np.uint8)
    image[20:, 40:] = 200  # one corner at x 40, y 20; straight edges along x = 40 and y = 20
    strength = track_truth.texture_strength(image, [(10, 40), (40, 45), (52, 20), (40, 20)])
    flat, vertical_edge, horizontal_edge, corner = strength
    assert flat == 0.0
    assert corner > 100 * max(vertical_edge, horizontal_edge, 1e-9)


def step_rows(errors):
    """Rows of one track (id 7) whose tracked-minus-true pixel is `errors` in frames 0, 1, ..."""
    rows = np.zeros((len(errors), 13))
    rows[:, 0] = np.arange(len(errors))
    rows[:, 1] = 7
    rows[:, 2] = np.arange(len(errors))
    rows[:, 5:7] = np.column_stack([np.arange(len(errors)) * 10.0, np.full(len(errors), 50.0)])
    rows[:, 3:5] = rows[:, 5:7] + np.asarray(errors, dtype=float)
    return rows


@pytest.mark.parametrize("errors, growth, jumps", [
    # A steady offset adds nothing per step; a walk of 0.1 px steps adds 0.1; a jump counts apart.
    ([(0.4, 0.0)] * 5, 0.0, 0.0),
    ([(0.1 * k, 0.0) for k in range(5)], 0.1, 0.0),
    ([(0.0, 0.0), (0.0, 0.1), (0.0, 0.2), (3.0, 0.2), (3.0, 0.3)], 0.1, 25.0),
])
def test_step_noise_measures_the_error_each_step_adds(errors, growth, jumps):
    line = track_truth.step_noise(step_rows(errors))[0]
    assert f"rms {growth:.4f} px" in line
    assert f"jumps over 1 px {jumps:.2f} %" in line


def test_step_noise_sorts_steps_by_the_strength_where_they_start():
    rows = step_rows([(0.0, 0.0), (0.0, 0.0), (0.3, 0.0), (0.3, 0.0)])
    # Strong windows at frames 0 and 2 (steps 0->1 and 2->3 add nothing), a weak one at frame 1.
    lines = track_truth.step_noise(rows, np.array([0.05, 0.0005, 0.05, 0.05]))
    weak = next(line for line in lines if "strength 0.000-0.001" in line)
    strong = next(line for line in lines if "strength 0.016-inf" in line)
    assert "growth rms 0.3000 px" in weak and "33.3 % of steps" in weak
    assert "growth rms 0.0000 px" in strong and "66.7 % of steps" in strong
