"""The filter's trajectory does not hinge on the last digits of the IMU noise keys.

Two replays of one short consumer-IMU walk, configured as the README says (the set `consumer-imu`
and the IMU's datasheet keys), whose noise keys differ by half a per cent, must stay within a
centimetre of each other all along. A filter whose decisions (random draws, gates, stationarity)
amplify such a difference ends them centimetres apart. The seven-run table over longer walks is
bench/python_vio_robustness.py.
"""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from conftest import synthetic_recording  # noqa: E402
from synthetic import evaluate  # noqa: E402

# A 10 s walk (2 s standing) with a 200 Hz consumer IMU.
WALK = ("--scenario", "walk", "--seconds", "10", "--seed", "5", "--stereo", "--width", "320", "--height", "240",
        "--fps", "20", "--imu-rate", "200", "--imu-grade", "consumer", "--supersample", "1", "--jobs", "1")
# That IMU's datasheet keys (README: noise density x sqrt(200 Hz), walks as given).
DATASHEET = {"accNoiseStd": 0.566, "gyroNoiseStd": 0.0566, "accBiasRandomWalk": 1e-3, "gyroBiasRandomWalk": 1e-4}


def replay(folder, scale, tmp_path):
    keys = dict(DATASHEET)
    for key, factor in scale.items():
        keys[key] *= factor
    name = "-".join(f"{key}{factor}" for key, factor in scale.items()) or "datasheet"
    config = tmp_path / f"{name}.yaml"
    config.write_text("parameterSets: [consumer-imu]\n" + "".join(f"{k}: {v!r}\n" for k, v in keys.items()))
    output = tmp_path / f"{name}.jsonl"
    result = subprocess.run([str(BUILD / "src" / "replay" / "orvanta-replay"), str(folder), "--config", str(config),
                             "--output", str(output)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-600:]
    return evaluate.read_estimate(str(output))


@pytest.fixture(scope="module")
def walk():
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    return synthetic_recording(*WALK)


@pytest.fixture(scope="module")
def reference(walk, tmp_path_factory):
    return replay(walk, {}, tmp_path_factory.mktemp("reference"))


@pytest.mark.parametrize("scale", [{"accNoiseStd": 1.005}, {"gyroNoiseStd": 0.995}])
def test_noise_keys_half_a_per_cent_apart_keep_the_trajectories_within_a_centimetre(walk, reference, scale,
                                                                                      tmp_path):
    other = replay(walk, scale, tmp_path)
    times = np.intersect1d(reference.time, other.time)
    assert len(times) > 0.9 * len(reference.time)
    a = reference.position[np.searchsorted(reference.time, times)]
    b = other.position[np.searchsorted(other.time, times)]
    separation = np.linalg.norm(a - b, axis=1)
    worst = int(np.argmax(separation))
    assert separation[worst] < 0.01, f"{separation[worst] * 1000:.1f} mm apart at {times[worst] - times[0]:.2f} s"
