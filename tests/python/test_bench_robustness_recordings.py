"""The noise-key bench replays the quality bench's rendering of a walk both benches render.

A rendering costs minutes of a core; the two benches name and order the generator's arguments
differently, so without the lookup the same walk was rendered a second time under another name.
"""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import python_vio_quality as quality  # noqa: E402
import python_vio_robustness as robustness  # noqa: E402

OWN = "own rendering"


def render_quality_walk(build, case, seconds):
    kind, seed = case.split("@")
    folder = quality.cached_folder(quality.COMMON + quality.case_arguments(kind, seed, f"{seconds:g}"), case,
                                   str(build))
    os.makedirs(folder)
    pathlib.Path(folder, "data.jsonl").write_text("{}\n")
    return folder


@pytest.fixture
def own_rendering(monkeypatch):
    calls = []

    def fake(arguments, label, build, jobs):
        calls.append(label)
        return OWN

    monkeypatch.setattr(quality, "recording_of", fake)
    return calls


@pytest.mark.parametrize("case, rendered, shared", [
    ("walk-stereo@1", "walk-stereo@1", True),
    ("walk-mono@2", "walk-mono@2", True),
    ("fisheye-stereo@12", "fisheye-stereo@12", True),
    # The quality bench's name for the twice-noisier walk.
    ("noisy-stereo@2", "noisy-imu-stereo@2", True),
    # Another seed's walk is another walk.
    ("walk-stereo@2", "walk-stereo@1", False),
    # The quality bench has no such kind (its IMU noise is scaled).
    ("quiet-stereo@1", None, False),
    # Nothing rendered yet.
    ("walk-mono@3", None, False),
])
def test_a_walk_the_quality_bench_rendered_is_not_rendered_again(tmp_path, own_rendering, case, rendered, shared):
    folder = render_quality_walk(tmp_path, rendered, 40.0) if rendered else None
    found, scale = robustness.recording(case, 40.0, str(tmp_path), 1)
    if shared:
        assert found == folder and own_rendering == []
    else:
        assert found == OWN and own_rendering == [case.replace("@", "-s")]
    assert scale == robustness.KINDS[case.split("@")[0]][1]


def test_a_kind_whose_arguments_differ_from_the_quality_case_of_its_name_renders_its_own(tmp_path, monkeypatch,
                                                                                          own_rendering):
    # The same name but another camera: the quality bench's rendering is a different walk.
    monkeypatch.setitem(robustness.KINDS, "walk-stereo",
                        (["--scenario", "walk", "--stereo", "--camera-model", "kannala-brandt4"], 1.0))
    render_quality_walk(tmp_path, "walk-stereo@1", 40.0)
    found, _ = robustness.recording("walk-stereo@1", 40.0, str(tmp_path), 1)
    assert found == OWN


def test_a_walk_of_another_length_is_not_taken_for_the_quality_benchs(tmp_path, own_rendering):
    render_quality_walk(tmp_path, "walk-stereo@1", 40.0)
    found, _ = robustness.recording("walk-stereo@1", 20.0, str(tmp_path), 1)
    assert found == OWN


def test_a_given_configuration_keeps_its_own_keys_and_takes_each_runs_noise_keys_once(tmp_path):
    # A configuration that repeated a noise key would leave the run's value to the loader's choice.
    path = tmp_path / "row.yaml"
    path.write_text("# a row\nparameterSets: [sliding-window]\naccNoiseStd: 0.566\ngyroNoiseStd: 0.0566\n"
                    "accBiasRandomWalk: 1.0e-3\ngyroBiasRandomWalk: 1.0e-4\nhuberThreshold: 0.5\n")
    text = robustness.config_text(2.0, 0.99, 1.005, ["mapJsonPath: m.jsonl"], robustness.base_configuration(str(path)))
    keys = [line.split(":")[0] for line in text.splitlines() if line and not line.startswith("#")]
    assert sorted(keys) == sorted(["parameterSets", "huberThreshold", "mapJsonPath", *robustness.DATASHEET])
    values = dict(line.split(": ") for line in text.splitlines() if line and not line.startswith("#"))
    assert values["parameterSets"] == "[sliding-window]" and values["huberThreshold"] == "0.5"
    assert float(values["accNoiseStd"]) == pytest.approx(0.566 * 2.0 * 0.99)
    assert float(values["gyroNoiseStd"]) == pytest.approx(0.0566 * 2.0 * 1.005)
    assert float(values["gyroBiasRandomWalk"]) == pytest.approx(2.0e-4)
