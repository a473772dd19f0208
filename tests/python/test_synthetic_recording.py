"""A generated folder read the way the replay reads recordings: every data.jsonl line through a
small independent reader, the frame sources found by their file names, calibration.json checked
field by field, and the video decoded back losslessly."""
import json
import os
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic.generate import Options, generate, main  # noqa: E402

HEADER = '{"sdkVersion":"1.53.1","version":"1.0.0"}'
VIDEO_EXTENSIONS = ("ts", "mov", "avi", "mp4", "mkv", "bin")
COLOR_FORMATS = {"none": 0, "gray": 1, "rgb": 2, "rgba": 2, "gray16": 7}
SMALL = dict(width=96, height=60, supersample=1, texel_size=0.02, seconds=1.5, fps=20.0,
             imu_rate=200.0, still_seconds=0.5, ramp_seconds=0.5)


def read_sample(text):
    """One line as the replay turns it into a sample: (kind, time, payload)."""
    value = json.loads(text)
    if isinstance(value, dict) and "version" in value:
        return ("header", 0.0, None)
    if not isinstance(value, dict) or "time" not in value:
        return ("empty", 0.0, None)
    time = float(value["time"])
    if "sensor" in value:
        kind = value["sensor"]["type"]
        values = value["sensor"]["values"]
        if kind in ("accelerometer", "gyroscope"):
            return (kind, time, [float(values[i]) for i in range(3)])
        return ("time-only", time, None)
    if "frames" in value:
        if "number" not in value:
            raise ValueError("`frames` line does not contain field `number`.")
        entries = {}
        for element in value["frames"]:
            camera = int(element["cameraInd"])
            if camera > 4:
                raise ValueError("camera index above 4")
            color = COLOR_FORMATS[element["colorFormat"]] if "colorFormat" in element else 5
            entries[camera] = {"time": element.get("time", time), "width": element.get("width", -1),
                               "height": element.get("height", -1), "colorFormat": color,
                               "missingBitmap": element.get("missingBitmap", False)}
        frames = [entries.get(c, {"time": time, "width": -1, "height": -1})
                  for c in range(max(entries) + 1)]
        return ("frames", time, (int(value["number"]), frames))
    if "groundTruth" in value:
        return ("jsonLine", time, text)
    return ("time-only", time, None)


def find_video(folder, camera):
    base = os.path.join(folder, "data" + (str(camera + 1) if camera > 0 else ""))
    for extension in VIDEO_EXTENSIONS:
        if os.path.isfile(f"{base}.{extension}"):
            return f"{base}.{extension}", False
    images = os.path.join(folder, f"frames{camera + 1}")
    if os.path.isfile(os.path.join(images, "00000000.png")):
        return images, True
    return "", False


def decode_video(path, width, height):
    """All frames of a video as grey images, through ffmpeg started from an argument list."""
    output = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path,
                             "-f", "rawvideo", "-pix_fmt", "gray", "-vsync", "0", "pipe:1"],
                            capture_output=True, check=True).stdout
    return np.frombuffer(output, dtype=np.uint8).reshape(-1, height, width)


def read_frames(source, is_folder, width, height):
    if not is_folder:
        return decode_video(source, width, height)
    images = []
    while os.path.isfile(os.path.join(source, f"{len(images):08d}.png")):
        images.append(cv2.imread(os.path.join(source, f"{len(images):08d}.png"), cv2.IMREAD_UNCHANGED))
    return np.array(images)


def check_calibration(folder, options):
    with open(os.path.join(folder, "calibration.json")) as stream:
        calibration = json.load(stream)
    cameras = calibration["cameras"]
    assert len(cameras) == (2 if options.stereo else 1)
    centres = []
    for camera in cameras:
        for key in ("focalLengthX", "focalLengthY", "principalPointX", "principalPointY"):
            assert isinstance(camera[key], float) and camera[key] > 0
        assert (camera["imageWidth"], camera["imageHeight"]) == (options.width, options.height)
        coefficients = camera.get("distortionCoefficients", [])
        assert {"pinhole": len(coefficients) in (0, 3),
                "kannala-brandt4": len(coefficients) == 4}[camera["model"]]
        transform = np.array(camera["imuToCamera"], dtype=float)
        assert transform.shape == (4, 4)
        rotation = transform[:3, :3]
        assert abs(np.linalg.det(rotation) - 1.0) < 1e-9
        assert np.linalg.norm(rotation @ rotation.T - np.eye(3)) < 1e-9
        np.testing.assert_array_equal(transform[3], [0, 0, 0, 1])
        centres.append(-rotation.T @ transform[:3, 3])
        shift = camera.get("imuToCameraShiftSeconds")
        expected = options.time_shift if options.time_shift and not options.omit_time_shift else None
        assert shift == expected
    if options.stereo:
        assert np.linalg.norm(centres[1] - centres[0]) == pytest.approx(options.baseline, abs=1e-12)
    np.testing.assert_allclose(centres[0], options.camera_offset, atol=1e-12)


CASES = {
    "mono mkv pinhole": dict(scenario="walk", video="mkv"),
    "stereo png fisheye shifted": dict(scenario="figure8", video="png", stereo=True, baseline=0.12,
                                       camera_model="kannala-brandt4", time_shift=0.013, depth=True),
    "stereo mkv hidden shift": dict(scenario="corridor", video="mkv", stereo=True,
                                    time_shift=-0.02, omit_time_shift=True, groundtruth_lines=True,
                                    depth=True),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_folder_reads_line_by_line_like_a_recording(tmp_path, case):
    if CASES[case]["video"] == "mkv" and shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed")
    options = Options(out=str(tmp_path / "rec"), **SMALL, **CASES[case])
    generate(options)
    folder = options.out
    with open(os.path.join(folder, "data.jsonl"), newline="") as stream:
        text = stream.read()
    assert text.endswith("\n") and "\r" not in text
    lines = text[:-1].split("\n")
    assert lines[0] == HEADER
    samples = [read_sample(line) for line in lines]
    for line in lines[1:]:
        assert line == json.dumps(json.loads(line), separators=(",", ":"), sort_keys=True)
    assert [s[0] for s in samples[1:]].count("header") == 0
    times = [s[1] for s in samples[1:]]
    assert times == sorted(times)

    cameras = 2 if options.stereo else 1
    frames = [s for s in samples if s[0] == "frames"]
    gyroscope = [i for i, s in enumerate(samples) if s[0] == "gyroscope"]
    accelerometer = [i for i, s in enumerate(samples) if s[0] == "accelerometer"]
    assert len(gyroscope) == len(accelerometer) == int(options.seconds * options.imu_rate) + 1
    # The gyroscope leads: each accelerometer line follows its gyroscope line at the same time.
    for g, a in zip(gyroscope, accelerometer):
        assert a == g + 1 and samples[a][1] == samples[g][1]
    assert [f[2][0] for f in frames] == list(range(len(frames)))
    capture_times = np.array([f[1] for f in frames]) - options.time_shift
    np.testing.assert_allclose(capture_times * options.fps, np.round(capture_times * options.fps), atol=1e-6)
    for f in frames:
        assert len(f[2][1]) == cameras
        for entry in f[2][1]:
            assert (entry["width"], entry["height"]) == (options.width, options.height)
            assert entry["colorFormat"] == 1 and not entry["missingBitmap"]
    ground_truth = [s for s in samples if s[0] == "jsonLine"]
    assert len(ground_truth) == (len(frames) if options.groundtruth_lines else 0)

    sources = [find_video(folder, c) for c in range(cameras + 1)]
    assert sources[-1] == ("", False)
    for source, is_folder in sources[:-1]:
        assert is_folder == (options.video == "png")
        images = read_frames(source, is_folder, options.width, options.height)
        assert images.shape == (len(frames), options.height, options.width)
        assert images.std() > 20  # textured, not blank
    # Depth is written as PNG whatever the video format, one image per frame set.
    assert os.path.isdir(os.path.join(folder, "depth")) == options.depth
    if options.depth:
        depth = read_frames(os.path.join(folder, "depth"), True, options.width, options.height)
        assert depth.dtype == np.uint16
        assert depth.shape == (len(frames), options.height, options.width)
        # Every pixel sees a wall, and no wall of these scenes is 0.1 m near or 40 m far.
        assert depth.min() > 100 and depth.max() < 40000
    check_calibration(folder, options)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_video_is_lossless_and_generation_repeatable(tmp_path):
    common = dict(scenario="rotation", stereo=True, **SMALL)
    # In one process and on three: the images must not depend on how many render them.
    generate(Options(out=str(tmp_path / "png"), video="png", jobs=1, **common))
    generate(Options(out=str(tmp_path / "mkv"), video="mkv", jobs=3, **common))
    for camera, name in ((1, "data.mkv"), (2, "data2.mkv")):
        pngs = read_frames(str(tmp_path / "png" / f"frames{camera}"), True, SMALL["width"], SMALL["height"])
        video = decode_video(str(tmp_path / "mkv" / name), SMALL["width"], SMALL["height"])
        np.testing.assert_array_equal(video, pngs)
    # Consecutive frames differ: even standing still, the image noise changes.
    assert not np.array_equal(pngs[0], pngs[1])
    for name in ("data.jsonl", "groundtruth.jsonl", "calibration.json"):
        with open(tmp_path / "png" / name) as a, open(tmp_path / "mkv" / name) as b:
            assert a.read() == b.read()


def test_scene_seed_keeps_the_room_while_the_seed_changes_the_noise(tmp_path):
    def first_image(name, **seeds):
        generate(Options(scenario="walk", out=str(tmp_path / name), video="png", **SMALL, **seeds))
        image = cv2.imread(str(tmp_path / name / "frames1" / "00000000.png"), cv2.IMREAD_UNCHANGED)
        return image.astype(float)

    room = first_image("seed0")
    np.testing.assert_array_equal(first_image("seed0-scene0", seed=0, scene_seed=0), room)
    # The same room under other noise (sigma 1 grey level each): pixels apart
    # by about one level; another room is apart by tens of levels.
    other_noise = np.abs(first_image("seed1-scene0", seed=1, scene_seed=0) - room)
    other_room = np.abs(first_image("seed1", seed=1) - room)
    assert 0.3 < other_noise.mean() < 2.0
    assert other_room.mean() > 10.0


def test_rendered_frames_have_trackable_corners(tmp_path):
    options = Options(scenario="walk", out=str(tmp_path / "rec"), seconds=0.5, fps=4.0,
                      still_seconds=0.0, ramp_seconds=0.0, video="png", imu_rate=200.0)
    generate(options)
    for index in range(3):
        image = cv2.imread(str(tmp_path / "rec" / "frames1" / f"{index:08d}.png"), cv2.IMREAD_UNCHANGED)
        corners = cv2.goodFeaturesToTrack(image, 500, 0.01, 10)
        assert image.shape == (400, 640) and len(corners) >= 300


@pytest.mark.parametrize("arguments, render_jobs, message", [
    (["--seconds", "60"], None, "leaves the scene"),
    (["--seconds", "0"], None, "must be positive"),
    (["--seconds", "0.5"], "0", "Orvanta error: ORVANTA_RENDER_JOBS must be a whole number of at least 1, got '0'"),
    (["--seconds", "0.5"], "two", "Orvanta error: ORVANTA_RENDER_JOBS must be a whole number of at least 1, got 'two'"),
])
def test_command_line_refuses_impossible_requests(tmp_path, capsys, monkeypatch, arguments, render_jobs, message):
    if render_jobs is None:
        monkeypatch.delenv("ORVANTA_RENDER_JOBS", raising=False)
    else:
        monkeypatch.setenv("ORVANTA_RENDER_JOBS", render_jobs)
    status = main(["--scenario", "corridor", "--out", str(tmp_path / "rec"), "--width", "32",
                   "--height", "20", "--texel-size", "0.05", "--video", "png", *arguments])
    assert status == 1
    assert message in capsys.readouterr().err


def test_command_line_writes_a_folder(tmp_path):
    folder = tmp_path / "rec"
    plot = tmp_path / "trajectory.png"
    config = tmp_path / "config.yaml"
    config.write_text("useStereo: false\n")
    result = subprocess.run(
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "synthetic", "generate.py"),
         "--scenario", "walk", "--seconds", "1", "--out", str(folder), "--width", "32", "--height", "20",
         "--texel-size", "0.05", "--video", "png", "--plot", str(plot), "--vio-config", str(config)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Wrote 31 frames x 1 camera(s) and 501 IMU samples" in result.stdout
    assert sorted(os.listdir(folder)) == ["calibration.json", "data.jsonl", "frames1", "groundtruth.jsonl",
                                          "vio_config.yaml"]
    assert (folder / "vio_config.yaml").read_text() == "useStereo: false\n"
    assert cv2.imread(str(plot)) is not None
