"""The cache of generated recordings that test files and workers share: one rendering per
distinct recording, never a half-written folder, and keys that tell recordings apart."""
import multiprocessing
import os
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic import recording_cache  # noqa: E402
from synthetic.generate import Options, main  # noqa: E402
from synthetic.imu import ImuNoise  # noqa: E402

SMALL = ["--scenario", "walk", "--seconds", "0.3", "--width", "32", "--height", "20", "--supersample", "1",
         "--texel-size", "0.05", "--imu-rate", "100", "--video", "png"]


def ask(cache, log, started, halfway, release, results):
    """One worker: asks for the recording; its rendering writes half, then waits for `release`."""
    def produce(scratch):
        os.makedirs(scratch)
        with open(log, "a") as stream:
            stream.write(f"{os.getpid()}\n")
        pathlib.Path(scratch, "first").write_text("1")
        halfway.release()
        release.wait(60)
        pathlib.Path(scratch, "second").write_text("2")
    started.release()
    results.put(recording_cache.cached_folder(cache, "walk", "key", produce))


def test_workers_asking_at_once_share_one_rendering_and_never_see_it_half_written(tmp_path):
    context = multiprocessing.get_context("fork")
    started, halfway, release = context.Semaphore(0), context.Semaphore(0), context.Event()
    results = context.Queue()
    log, cache = tmp_path / "renderings.log", str(tmp_path / "cache")
    workers = [context.Process(target=ask, args=(cache, log, started, halfway, release, results)) for _ in range(4)]
    for worker in workers:
        worker.start()
    try:
        for _ in workers:
            assert started.acquire(timeout=60)
        # One rendering is half done (the others wait on it): nothing under the final name yet.
        assert halfway.acquire(timeout=60)
        assert not os.path.exists(os.path.join(cache, "walk-key"))
    finally:
        release.set()
    folders = [results.get(timeout=60) for _ in workers]
    for worker in workers:
        worker.join(60)
        assert worker.exitcode == 0
    assert len(log.read_text().splitlines()) == 1
    assert folders == [os.path.join(cache, "walk-key")] * len(workers)
    assert sorted(os.listdir(cache)) == ["walk-key", "walk-key.lock"]
    assert sorted(os.listdir(folders[0])) == ["first", "second"]


def test_a_failed_rendering_leaves_nothing_behind_and_is_tried_again(tmp_path):
    cache = str(tmp_path)
    # A scratch folder of a process that died while rendering.
    os.makedirs(os.path.join(cache, "walk-key.partial-999999999"))

    def fail(scratch):
        os.makedirs(scratch)
        raise RuntimeError("the renderer broke")
    with pytest.raises(RuntimeError, match="the renderer broke"):
        recording_cache.cached_folder(cache, "walk", "key", fail)
    assert sorted(os.listdir(cache)) == ["walk-key.lock"]

    def succeed(scratch):
        os.makedirs(scratch)
        pathlib.Path(scratch, "data.jsonl").write_text("")
    folder = recording_cache.cached_folder(cache, "walk", "key", succeed)
    assert os.listdir(folder) == ["data.jsonl"]


BASE = Options(scenario="walk", camera_offset=(0.05, 0.03, 0.01))


@pytest.mark.parametrize("first, second", [
    (["--seconds", "2"], ["--seconds", "3"]),
    (BASE, Options(scenario="walk", camera_offset=(0.05, 0.03, 0.0100000001))),
    ({"transform": np.full((4, 4), 0.1234567891)}, {"transform": np.full((4, 4), 0.1234567892)}),
    ({"noise": ImuNoise(gyroscope_bias=(0.01, 0.0, 0.0))}, {"noise": ImuNoise()}),
])
def test_different_recordings_have_different_keys(first, second):
    assert recording_cache.cache_key(first) != recording_cache.cache_key(second)
    assert recording_cache.cache_key(first) == recording_cache.cache_key(first)


def test_the_key_holds_the_named_files_and_the_generators_sources(tmp_path, monkeypatch):
    arguments = ["--rig", "rig.json"]
    assert (recording_cache.cache_key(arguments, {"rig.json": "{\"cameras\": [1]}"})
            != recording_cache.cache_key(arguments, {"rig.json": "{\"cameras\": [2]}"}))
    sources = tmp_path / "synthetic"
    sources.mkdir()
    (sources / "render.py").write_text("SUPERSAMPLE = 2\n")
    monkeypatch.setattr(recording_cache, "SYNTHETIC", str(sources))
    before = recording_cache.cache_key(arguments)
    (sources / "render.py").write_text("SUPERSAMPLE = 3\n")
    assert recording_cache.cache_key(arguments) != before


def test_a_generated_recording_is_what_the_generator_writes_with_its_files(tmp_path, monkeypatch):
    configuration = "useStereo: false\n"
    folder = recording_cache.generated_recording(str(tmp_path / "cache"), SMALL + ["--vio-config", "settings.yaml"],
                                                 {"settings.yaml": configuration})
    assert os.path.basename(folder).startswith("walk-")
    assert pathlib.Path(folder, "vio_config.yaml").read_text() == configuration
    direct = tmp_path / "direct"
    assert main(SMALL + ["--out", str(direct), "--quiet"]) == 0
    for name in ("data.jsonl", "calibration.json", "groundtruth.jsonl", "frames1/00000000.png"):
        assert pathlib.Path(folder, name).read_bytes() == (direct / name).read_bytes(), name
    # Asked again (here or by another test file): the same folder, not rendered again.
    def no_rendering(*_, **__):
        raise AssertionError("rendered again")
    monkeypatch.setattr(recording_cache.subprocess, "run", no_rendering)
    assert recording_cache.generated_recording(str(tmp_path / "cache"), SMALL + ["--vio-config", "settings.yaml"],
                                               {"settings.yaml": configuration}) == folder
    assert [n for n in os.listdir(tmp_path / "cache") if "partial" in n or "inputs" in n] == []


def test_a_recording_without_the_time_shift_is_the_generators_and_leaves_the_rendered_one_alone(tmp_path, monkeypatch):
    shifted = SMALL + ["--time-shift", "0.02"]
    cache = str(tmp_path / "cache")
    rendered = recording_cache.generated_recording(cache, shifted)
    calibration = pathlib.Path(rendered, "calibration.json").read_bytes()
    assert b"imuToCameraShiftSeconds" in calibration
    # Derived from the rendered folder, not rendered again.
    def no_rendering(*_, **__):
        raise AssertionError("rendered again")
    monkeypatch.setattr(recording_cache.subprocess, "run", no_rendering)
    folder = recording_cache.generated_recording(cache, shifted + ["--omit-time-shift"])
    monkeypatch.undo()
    assert folder != rendered
    assert pathlib.Path(rendered, "calibration.json").read_bytes() == calibration
    direct = tmp_path / "direct"
    assert main(shifted + ["--omit-time-shift", "--out", str(direct), "--quiet"]) == 0
    names = sorted(str(p.relative_to(direct)) for p in direct.rglob("*") if p.is_file())
    assert sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file()) == names
    for name in names:
        assert pathlib.Path(folder, name).read_bytes() == (direct / name).read_bytes(), name
