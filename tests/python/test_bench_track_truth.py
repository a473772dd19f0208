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


@pytest.mark.parametrize("name, expected", [("tracked", (False, 0.0)), ("flow", (True, 0.0)), ("true", (True, 0.0)),
                                            ("true-0.3", (True, 0.3))])
def test_feature_streams_are_read(name, expected):
    assert track_truth.parse_stream(name) == expected


@pytest.mark.parametrize("name", ["truth", "true-", "true--1", "true-nan", "true-x", ""])
def test_unknown_feature_streams_are_refused(name):
    with pytest.raises(ValueError, match="^Orvanta error: unknown feature stream"):
        track_truth.parse_stream(name)
