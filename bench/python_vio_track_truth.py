#!/usr/bin/python3
"""Whether a VIO run's turn error comes from its tracks or from the filter: the same recording
replayed with its tracks replaced by true ones.

    /usr/bin/python3 bench/python_vio_track_truth.py --build build --cases walk-stereo --seeds 1,2,3 \
        --features tracked,true,true-0.3 --imu recorded,perfect --configs consumer-imu-set

Feature streams: `tracked` (the engine's own tracker on the rendered images), `flow` (the
tracks of --pixels: OpenCV's pyramidal Lucas-Kanade with the engine's default flow settings on the
rendered images, stereo matched by the same flow), `true` (points on
the walls of the case's scene, projected with the true camera poses and the recording's own
calibration into both cameras of every frame), `true-S` (the same with Gaussian pixel noise of
sigma S px drawn per view), `true-lag` (true tracks that fall behind their motion near the image
border as much as --pixels measures flow tracks to), `engine`, `engine-clean`, `engine-cut`,
`engine-true` (the engine's own tracker's output, logged by a replay of the first --configs with
trackLogPath, fed back as pre-tracked features: as logged, without the tracks ever over 1 px off
the truth, with those tracks ended where they first are, or with the logged pixels moved onto the
truth). With --pixels --engine-tracks the pixel statistics score that log instead of OpenCV's flow. True tracks are born on random pixels of camera 0 (ray-cast into the
scene's box, at least --spacing px from the other tracks), live while both cameras see them and
are replaced when they leave; they go in as pre-tracked stereo features (replayPreTrackedFeatures),
so the filter's update, its camera model and its extrinsics are exercised exactly as with
tracked ones, but no image is read. IMU streams are those of python_vio_imu_truth.py (recorded,
unbiased, perfect).

Per run: the ATE (SE(3)), the scale error of a Sim(3) fit (%), the yaw error at the end (the
estimate's turn since its first pose less the truth's) and its largest value; then the median and
range over the seeds. If the yaw error keeps its sign with true tracks, the filter (its model of
the measurements) makes it; if it goes away, the tracks do.
"""
import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_vio_imu_truth as imu_truth  # noqa: E402
import python_vio_quality as quality  # noqa: E402
from synthetic import generate, recording  # noqa: E402
from synthetic.render import cast_rays  # noqa: E402
from synthetic.rotation import invert_rigid  # noqa: E402
from synthetic.scenarios import default_scene  # noqa: E402
from synthetic.scene import SCENES, BoxScene  # noqa: E402


def parse_stream(name):
    """(pre-tracked features, pixel noise sigma) of a feature stream name; ValueError when unknown."""
    if name == "tracked":
        return False, 0.0
    if name == "flow":
        return True, 0.0
    if name == "true":
        return True, 0.0
    if name == "true-lag":
        return True, 0.0
    if name in ENGINE_STREAMS:
        return True, 0.0
    if name.startswith("true-"):
        try:
            sigma = float(name[len("true-"):])
        except ValueError:
            sigma = -1.0
        if sigma >= 0.0 and np.isfinite(sigma):
            return True, sigma
    raise ValueError(f"Orvanta error: unknown feature stream {name!r} (known: tracked, flow, true, true-lag, true-SIGMA, engine, engine-clean, engine-cut, engine-true)")


# The engine's own tracks (a replay of --configs' first configuration with trackLogPath) fed back
# as pre-tracked features: as logged, without the tracks that are ever over 1 px off the truth, with
# those tracks ended where they first are, or with every logged pixel moved onto the truth (the same
# tracks and lifetimes, no pixel error).
ENGINE_STREAMS = ("engine", "engine-clean", "engine-cut", "engine-true")
ENGINE_CONFIG = ["consumer-imu-set"]


def engine_frames(case, seed, build, stream, outlier=1.0):
    """Per recording frame, (id, {camera: (x, y)}) of the engine's logged tracks for `stream`."""
    options, _, captures, _, _ = case_geometry(case, seed)
    rows, _ = engine_pixel_errors(case, seed, build, ENGINE_CONFIG[0])
    if stream == "engine-clean":
        wrong = np.hypot(*(rows[:, 3:5] - rows[:, 5:7]).T) > outlier
        rows = rows[~np.isin(rows[:, 1], np.unique(rows[wrong, 1]))]
    if stream == "engine-cut":
        wrong = np.hypot(*(rows[:, 3:5] - rows[:, 5:7]).T) > outlier
        end = {}
        for frame, track in rows[wrong, :2]:
            end[int(track)] = min(end.get(int(track), frame), frame)
        rows = rows[[row[0] < end.get(int(row[1]), np.inf) for row in rows]]
    frames = [[] for _ in captures]
    left, right = (5, 11) if stream == "engine-true" else (3, 9)
    for row in rows:
        views = {0: tuple(row[left:left + 2])}
        if np.all(np.isfinite(row[9:11])):
            views[1] = tuple(row[right:right + 2])
        frames[int(row[0])].append((int(row[1]), views))
    return frames


def case_geometry(case, seed):
    """The generator's options, rig, frame capture times, camera poses [frame][camera] and the
    scene's box (no texture: only the walls' places are needed)."""
    options = generate.parse_arguments(quality.COMMON + quality.case_arguments(case, seed) + ["--out", "-"])
    rig, options = generate.with_rig(options)
    trajectory = generate.build_trajectory(options.scenario, options.still_seconds, options.ramp_seconds)
    if options.rig:
        trajectory = generate.MountedTrajectory(trajectory, generate.imu_mount(rig))
    captures = generate.frame_times(options)
    poses = generate.camera_poses(rig, trajectory.sample(captures))
    low, high, texel = SCENES[options.scene or default_scene(options.scenario)]
    return options, rig, captures, poses, BoxScene(low, high, texel)


def project(rig_camera, camera_to_world, points):
    """Pixels of world points in one camera, and whether they are in front of it."""
    world_to_camera = invert_rigid(camera_to_world)
    local = points @ world_to_camera[:3, :3].T + world_to_camera[:3, 3]
    return rig_camera.camera.project(local)


# Per-frame shortfall of the flow's step (share of the true step) by the distance of the track to
# the image border, as --pixels measures it on the walks (all tracks, seeds 1, 2, 4).
BORDER_LAG = ((20.0, 0.011), (50.0, 0.0024), (80.0, 0.0002))


def border_lag(pixels, width, height):
    """The per-frame step shortfall of BORDER_LAG at each pixel."""
    border = np.min(np.stack([pixels[:, 0], width - 1 - pixels[:, 0], pixels[:, 1], height - 1 - pixels[:, 1]],
                             axis=1), axis=1)
    lag = np.zeros(len(pixels))
    for limit, share in reversed(BORDER_LAG):
        lag = np.where(border < limit, share, lag)
    return lag


def true_tracks(case, seed, count=150, spacing=12.0, margin=8.0, sigma=0.0, frames=None, lag=False):
    """Per frame (the first `frames` ones, or all), a list of (id, [(x, y) per camera]) of true
    tracks seen by every camera; also the capture times. With `lag` each track falls behind its
    true motion by BORDER_LAG's share of each step (the same offset in both views), as flow
    tracks do near the border."""
    options, rig, captures, poses, scene = case_geometry(case, seed)
    captures, poses = captures[:frames], poses[:frames]
    width, height = options.width, options.height
    rng = np.random.default_rng([seed, 77])
    noise_rng = np.random.default_rng([seed, 78])
    points = np.zeros((0, 3))
    ids = np.zeros(0, dtype=np.int64)
    offsets = np.zeros((0, 2))
    last = np.zeros((0, 2))
    next_id = 1
    tracks = []

    def inside(pixels, valid):
        return valid & (pixels[:, 0] >= margin) & (pixels[:, 0] <= width - 1 - margin) & \
            (pixels[:, 1] >= margin) & (pixels[:, 1] <= height - 1 - margin)

    for frame_poses in poses:
        pixels = [project(c, p, points) for c, p in zip(rig.cameras, frame_poses)]
        keep = np.ones(len(points), dtype=bool)
        for p, valid in pixels:
            keep &= inside(p, valid)
        points, ids, offsets, last = points[keep], ids[keep], offsets[keep], last[keep]
        if lag and len(points):
            now = pixels[0][0][keep]
            offsets = offsets - border_lag(last + offsets, width, height)[:, None] * (now - last)
            last = now
        seen = pixels[0][0][keep]
        # New tracks on random pixels of camera 0, away from the others.
        attempts = 0
        while len(points) < count and attempts < 20 * count:
            attempts += 1
            pixel = rng.uniform([margin, margin], [width - 1 - margin, height - 1 - margin])
            if len(seen) and np.min(np.hypot(*(seen - pixel).T)) < spacing:
                continue
            ray = rig.cameras[0].camera.unproject(pixel[None, :])[0]
            distance, _, directions, _ = cast_rays(scene, frame_poses[0], [ray[i:i + 1] for i in range(3)])
            point = frame_poses[0][:3, 3] + np.array([d[0] for d in directions]) * distance[0]
            visible = all(inside(*project(c, p, point[None, :]))[0] for c, p in zip(rig.cameras, frame_poses))
            if not visible:
                continue
            points = np.vstack([points, point])
            offsets = np.vstack([offsets, np.zeros(2)])
            last = np.vstack([last, pixel])
            ids = np.append(ids, next_id)
            next_id += 1
            seen = np.vstack([seen, pixel]) if len(seen) else pixel[None, :]
        views = []
        for c, p in zip(rig.cameras, frame_poses):
            pixels_now, _ = project(c, p, points)
            pixels_now = pixels_now + offsets
            if sigma > 0.0:
                pixels_now = pixels_now + noise_rng.normal(0.0, sigma, size=pixels_now.shape)
            views.append(pixels_now)
        tracks.append([(int(i), [tuple(v[k]) for v in views]) for k, i in enumerate(ids)])
    return captures, tracks


def flow_tracks(case, seed, build):
    """Per frame, the Lucas-Kanade tracks of pixel_errors as (id, [camera 0 pixel, camera 1
    pixel]), those whose stereo match failed left out."""
    rows = pixel_errors(case, seed, build)
    options, _, captures, _, _ = case_geometry(case, seed)
    frames = [[] for _ in captures]
    for row in rows:
        if np.all(np.isfinite(row[9:11])):
            frames[int(row[0])].append((int(row[1]) + 1, [tuple(row[3:5]), tuple(row[9:11])]))
    return frames


def variant_recording(case, seed, imu_stream, feature_stream, build):
    """A recording folder whose frames lines carry the feature stream (the IMU stream's own
    folder when the stream is `tracked`)."""
    source = imu_truth.variant_recording(case, seed, imu_stream, build)
    use_truth, sigma = parse_stream(feature_stream)
    if not use_truth:
        return source
    label = f"{feature_stream}.{ENGINE_CONFIG[0]}" if feature_stream in ENGINE_STREAMS else feature_stream
    folder = os.path.join(build, "synthetic", "track-truth", f"{case}@{seed}-{imu_stream}-{label}")
    if os.path.isfile(os.path.join(folder, "data.jsonl")):
        return folder
    imu_truth.link_all_but_data(source, folder)
    engine = feature_stream in ENGINE_STREAMS
    if feature_stream == "flow":
        frames = flow_tracks(case, seed, build)
    elif engine:
        frames = engine_frames(case, seed, build, feature_stream)
    else:
        _, frames = true_tracks(case, seed, sigma=sigma, lag=feature_stream == "true-lag")
    partial = os.path.join(folder, f"data.jsonl.partial-{os.getpid()}")
    index = 0
    with open(os.path.join(source, "data.jsonl"), encoding="utf-8") as lines, \
            open(partial, "w", encoding="utf-8") as out:
        for line in lines:
            value = json.loads(line)
            if "frames" in value:
                tracks = frames[index]
                index += 1
                if engine and not tracks:
                    # Before the tracker's first output there is nothing to feed: a
                    # pre-tracked frame without features would be read as an image.
                    continue
                for camera, entry in enumerate(value["frames"]):
                    if engine:
                        entry["features"] = [{"id": i, "point": [float(views[camera][0]), float(views[camera][1])]}
                                             for i, views in tracks if camera in views]
                        continue
                    entry["features"] = [{"id": i, "point": [float(views[camera][0]), float(views[camera][1])]}
                                         for i, views in tracks]
                line = recording.dumps(value) + "\n"
            out.write(line)
    if index != len(frames):
        raise ValueError(f"{case}@{seed}: the recording has {index} frames lines, the truth {len(frames)} frames")
    os.replace(partial, os.path.join(folder, "data.jsonl"))
    return folder


def replay(folder, config, build, output, pre_tracked):
    """quality.replay with replayPreTrackedFeatures switched on for true tracks."""
    return quality.replay(folder, config, build, output, "replayPreTrackedFeatures: true\n" if pre_tracked else "")


def run(case, seed, imu_stream, feature_stream, config, build):
    folder = variant_recording(case, seed, imu_stream, feature_stream, build)
    outputs = os.path.join(build, "synthetic", "track-truth", "outputs")
    os.makedirs(outputs, exist_ok=True)
    label = f"{feature_stream}.{ENGINE_CONFIG[0]}" if feature_stream in ENGINE_STREAMS else feature_stream
    output = os.path.join(outputs, f"{case}@{seed}.{imu_stream}.{label}.{config}.jsonl")
    replay(folder, config, build, output, parse_stream(feature_stream)[0])
    yaw = imu_truth.yaw_errors(folder, output)
    score = quality.score(folder, output, config)
    scale = np.nan if score["scale"] is None else 100.0 * score["scale"]
    return {"ate": 1000 * score["ate"], "scale": scale, "yawEnd": yaw[-1], "yawMax": float(np.max(np.abs(yaw)))}


def decoded_frames(folder, camera, width, height):
    """The grey frames of one camera's video, in order (ffmpeg decodes the lossless video)."""
    name = "data.mkv" if camera == 0 else f"data{camera + 1}.mkv"
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.path.join(folder, name),
                                "-f", "rawvideo", "-pix_fmt", "gray", "-"], stdout=subprocess.PIPE)
    size = width * height
    try:
        while True:
            data = process.stdout.read(size)
            if len(data) < size:
                break
            yield np.frombuffer(data, dtype=np.uint8).reshape(height, width)
    finally:
        process.stdout.close()
        process.wait()


def rotated_prediction(rig_camera, before, after, pixels):
    """Where pixels of the camera at pose `before` are seen at pose `after` if the points were
    infinitely far: the rotation-only prediction a gyroscope gives."""
    rays = rig_camera.camera.unproject(pixels)
    turn = after[:3, :3].T @ before[:3, :3]
    predicted, valid = rig_camera.camera.project(rays @ turn.T)
    return np.where(valid[:, None], predicted, pixels)


def pixel_errors(case, seed, build, epsilon=0.03, window=11, levels=3, prediction="rotation", count=200,
                 margin=10.0, round_trip=0.0):
    """Tracks rendered frames with pyramidal Lucas-Kanade (the flow the engine's tracker runs, with
    its default settings) and scores every tracked pixel against the truth: each track's point is
    its first pixel ray-cast into the scene with the true pose, projected with the true poses into
    every later frame. With `round_trip` > 0 a track whose pixel, tracked back into the previous
frame, lands further than that (px) from where it was is ended. Rows: (frame, track, age, tracked x, y, true x, y, true x, y at birth,
    stereo tracked x, y, stereo true x, y)."""
    import cv2
    cache = os.path.join(build, "synthetic", "track-truth",
                         f"pixels-{case}@{seed}-{epsilon:g}-{window}-{levels}-{prediction}-{count}-{round_trip:g}.npy")
    if os.path.isfile(cache):
        return np.load(cache)
    options, rig, captures, poses, scene = case_geometry(case, seed)
    folder = os.path.abspath(quality.recording(case, build, 1, seed))
    width, height = options.width, options.height
    criteria = (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 20, epsilon)
    lk = dict(winSize=(window, window), maxLevel=levels, criteria=criteria)
    points = np.zeros((0, 3))
    pixels = np.zeros((0, 2), dtype=np.float32)
    births = np.zeros(0, dtype=np.int64)
    birth_pixels = np.zeros((0, 2))
    ids = np.zeros(0, dtype=np.int64)
    next_id = 0
    rows = []
    previous = None
    for k, (left, right) in enumerate(zip(decoded_frames(folder, 0, width, height),
                                          decoded_frames(folder, 1, width, height))):
        frame_poses = poses[k]
        if previous is not None and len(pixels):
            start = rotated_prediction(rig.cameras[0], poses[k - 1][0], frame_poses[0], pixels.astype(float))
            if prediction == "none":
                start = pixels.astype(float)
            tracked, status, _ = cv2.calcOpticalFlowPyrLK(previous, left, pixels, start.astype(np.float32),
                                                          flags=cv2.OPTFLOW_USE_INITIAL_FLOW, **lk)
            if round_trip > 0.0:
                back, back_status, _ = cv2.calcOpticalFlowPyrLK(left, previous, tracked, pixels.copy(),
                                                                flags=cv2.OPTFLOW_USE_INITIAL_FLOW, **lk)
                status[:, 0] &= back_status[:, 0] & (np.hypot(*(back - pixels).T) <= round_trip)
            keep = status[:, 0].astype(bool) & np.all((tracked >= margin) & (tracked <= [width - 1 - margin,
                                                                                        height - 1 - margin]), axis=1)
            points, pixels, births, birth_pixels, ids = (a[keep] for a in (points, tracked, births, birth_pixels, ids))
        if len(pixels) < count:
            mask = np.full((height, width), 255, dtype=np.uint8)
            for x, y in pixels:
                cv2.circle(mask, (int(round(x)), int(round(y))), 10, 0, -1)
            corners = cv2.goodFeaturesToTrack(left, count - len(pixels), 0.01, 10, mask=mask)
            corners = np.zeros((0, 2)) if corners is None else corners.reshape(-1, 2)
            corners = corners[np.all((corners >= margin) & (corners <= [width - 1 - margin, height - 1 - margin]),
                                     axis=1)]
            if len(corners):
                rays = rig.cameras[0].camera.unproject(corners.astype(float))
                distance, _, directions, _ = cast_rays(scene, frame_poses[0], [rays[:, i] for i in range(3)])
                world = frame_poses[0][:3, 3] + np.stack(directions, axis=1) * distance[:, None]
                points = np.vstack([points, world])
                pixels = np.vstack([pixels, corners.astype(np.float32)])
                births = np.append(births, np.full(len(corners), k))
                birth_pixels = np.vstack([birth_pixels, corners])
                ids = np.append(ids, np.arange(next_id, next_id + len(corners)))
                next_id += len(corners)
        truth, _ = project(rig.cameras[0], frame_poses[0], points)
        truth_right, valid_right = project(rig.cameras[1], frame_poses[1], points)
        # Stereo: camera 0's tracked pixels searched for in camera 1, from the true disparity's
        # start less 2 px (the search's own start is not the question here).
        stereo_start = (truth_right + [2.0, 0.0]).astype(np.float32)
        stereo, stereo_status, _ = cv2.calcOpticalFlowPyrLK(left, right, pixels.astype(np.float32), stereo_start,
                                                            flags=cv2.OPTFLOW_USE_INITIAL_FLOW, **lk)
        stereo_ok = stereo_status[:, 0].astype(bool) & valid_right
        stereo = np.where(stereo_ok[:, None], stereo, np.nan)
        for i in range(len(ids)):
            rows.append((k, ids[i], k - births[i], *pixels[i], *truth[i], *birth_pixels[i], *stereo[i], *truth_right[i]))
        previous = left
    rows = np.array(rows, dtype=float)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    np.save(cache, rows)
    return rows


def read_track_log(path):
    """The engine's track log (`trackLogPath`) as (frame, time, [(id, {camera: (x, y)})]) per line."""
    lines = []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            value = json.loads(line)
            tracks = [(t["id"], {v["camera"]: tuple(v["pixel"]) for v in t["views"]}) for t in value["tracks"]]
            lines.append((value["frame"], value["time"], tracks))
    return lines


def engine_tracks(case, seed, build, config):
    """The engine's own tracker's output on the recording, as the filter is given it: a replay with
    trackLogPath set (cached beside the outputs). Per log line (frame number, time, [(id, {camera:
    (x, y)})])."""
    folder = os.path.abspath(quality.recording(case, build, 1, seed))
    outputs = os.path.join(build, "synthetic", "track-truth", "outputs")
    os.makedirs(outputs, exist_ok=True)
    output = os.path.join(outputs, f"{case}@{seed}.engine-tracks.{config}.jsonl")
    log_path = os.path.abspath(output + ".tracks.jsonl")
    if not os.path.isfile(log_path):
        quality.replay(folder, config, build, output, f"trackLogPath: {log_path}.partial\n")
        os.replace(log_path + ".partial", log_path)
    return folder, read_track_log(log_path)


def recorded_frame_times(folder):
    times = []
    with open(os.path.join(folder, "data.jsonl"), encoding="utf-8") as lines:
        for line in lines:
            value = json.loads(line)
            if "frames" in value:
                times.append(value["time"])
    return np.array(times)


def engine_pixel_errors(case, seed, build, config):
    """pixel_errors' rows for the engine's own tracks: each track's point is its first camera-0
    pixel ray-cast into the scene with the true pose, projected with the true poses into every
    later frame. Tracks whose first view is not camera 0 are left out (counted in the second value)."""
    folder, lines = engine_tracks(case, seed, build, config)
    return logged_track_errors(case, seed, recorded_frame_times(folder), lines)


def logged_track_errors(case, seed, recorded, lines):
    """engine_pixel_errors' rows of logged tracks (engine_tracks' lines) on the recording whose
    frame times are `recorded`."""
    options, rig, captures, poses, scene = case_geometry(case, seed)
    if len(recorded) != len(captures):
        raise ValueError(f"{case}@{seed}: {len(recorded)} recorded frames, {len(captures)} true ones")
    # The log's frame times against the recording's: a constant offset (the time shift the engine
    # applies), found from the frame numbers, then each line placed at its nearest recorded frame.
    numbers = np.array([n for n, _, _ in lines])
    times = np.array([t for _, t, _ in lines])
    offset = np.median(times - recorded[np.clip(numbers, 0, len(recorded) - 1)])
    points, births, birth_pixels = {}, {}, {}
    rows = []
    skipped = set()
    for _, t, tracks in lines:
        k = int(np.argmin(np.abs(recorded + offset - t)))
        ids = [i for i, views in tracks if 0 in views and i not in skipped]
        skipped.update(i for i, views in tracks if 0 not in views and i not in points)
        new = [i for i in ids if i not in points]
        if new:
            pixels = np.array([dict(tracks)[i][0] for i in new])
            rays = rig.cameras[0].camera.unproject(pixels)
            distance, _, directions, _ = cast_rays(scene, poses[k][0], [rays[:, c] for c in range(3)])
            world = poses[k][0][:3, 3] + np.stack(directions, axis=1) * distance[:, None]
            for i, point, pixel in zip(new, world, pixels):
                points[i], births[i], birth_pixels[i] = point, k, pixel
        if not ids:
            continue
        views = dict(tracks)
        world = np.array([points[i] for i in ids])
        truth, _ = project(rig.cameras[0], poses[k][0], world)
        # A mono rig has no second view to score.
        truth_right = project(rig.cameras[1], poses[k][1], world)[0] if len(rig.cameras) > 1 else \
            np.full((len(ids), 2), np.nan)
        for j, i in enumerate(ids):
            stereo = views[i].get(1, (np.nan, np.nan))
            rows.append((k, i, k - births[i], *views[i][0], *truth[j], *birth_pixels[i], *stereo, *truth_right[j]))
    return np.array(rows, dtype=float), len(skipped)


def right_rows(rows):
    """The rows with camera 1's view in camera 0's place (samples without one dropped), for the
    step statistics of the stereo view."""
    ok = np.all(np.isfinite(rows[:, 9:11]), axis=1)
    right = rows[ok].copy()
    right[:, 3:5] = rows[ok, 9:11]
    right[:, 5:7] = rows[ok, 11:13]
    return right


def step_shortfalls(rows, width, height, label):
    """How much shorter than the true step each frame's tracked step is, along the step (per 10^4
    of the distance moved; positive: less motion than the truth), overall and by the distance of
    the track to the image border."""
    error = rows[:, 3:5] - rows[:, 5:7]
    key = {(int(f), int(t)): i for i, (f, t) in enumerate(rows[:, :2])}
    now, before = [], []
    for i, (f, t) in enumerate(rows[:, :2]):
        j = key.get((int(f) - 1, int(t)))
        if j is not None:
            now.append(i)
            before.append(j)
    now, before = np.array(now), np.array(before)
    if not len(now):
        return []
    steps = rows[now, 5:7] - rows[before, 5:7]
    changes = error[now] - error[before]
    length = np.maximum(np.linalg.norm(steps, axis=1), 1e-9)
    along = np.sum(changes * steps, axis=1) / length
    pixel = rows[before, 3:5]
    border = np.min(np.stack([pixel[:, 0], width - 1 - pixel[:, 0], pixel[:, 1], height - 1 - pixel[:, 1]], axis=1),
                    axis=1)
    lines = [f"  {label}: per-frame step shortfall {-1e4 * np.sum(along) / np.sum(length):+.2f} per 10^4 "
             f"(mean step {np.mean(length):.1f} px, n {len(now)})"]
    for low, high in ((0, 20), (20, 50), (50, 80), (80, 1e9)):
        pick = (border >= low) & (border < high)
        if np.any(pick):
            lines.append(f"    border distance {low:>2.0f}-{min(high, 999):<3.0f} px: "
                         f"{-1e4 * np.sum(along[pick]) / np.sum(length[pick]):+.2f} per 10^4, n {np.sum(pick)}")
    return lines


def summarise_pixels(rows, width, height, principal, outlier=1.0):
    """Bias statistics of tracked-minus-true pixels (camera 0 and the stereo match); tracks that
    are ever more than `outlier` px off (lost ones the flow did not flag) are counted, then left
    out."""
    all_rows = rows
    wrong = np.hypot(*(rows[:, 3:5] - rows[:, 5:7]).T) > outlier
    bad = np.unique(rows[wrong, 1])
    share = len(bad) / max(1, len(np.unique(rows[:, 1])))
    rows = rows[~np.isin(rows[:, 1], bad)]
    age = rows[:, 2]
    error = rows[:, 3:5] - rows[:, 5:7]
    # What the truth moved since the track's birth: a bias that grows with it is a scale.
    travelled = rows[:, 5:7] - rows[:, 7:9]
    older = age > 0
    lines = [f"  tracks ever over {outlier:g} px off, left out: {100 * share:.1f} %"]
    lines.append(f"  samples {len(rows)}, tracks {len(np.unique(rows[:, 1]))}, median age {np.median(age):.0f} frames")
    rms = np.sqrt(np.mean(np.sum(error[older] ** 2, axis=1)))
    lines.append(f"  camera 0 error (age > 0): mean x {np.mean(error[older, 0]):+.4f} px, y {np.mean(error[older, 1]):+.4f} px, rms {rms:.3f} px")
    # Least squares error = -s * travelled (+ noise): s > 0 is less motion than the truth.
    d = travelled[older].reshape(-1)
    e = error[older].reshape(-1)
    s = -float(d @ e / (d @ d))
    lines.append(f"  scale of the tracked motion since birth: {1 - s:.6f} (shortfall {1e4 * s:+.2f} per 10^4; "
                 f"0.03 % under-turn is +3.0)")
    along = np.sum(error[older] * travelled[older], axis=1) / np.maximum(np.linalg.norm(travelled[older], axis=1), 1e-9)
    for low, high in ((1, 5), (5, 10), (10, 20), (20, 40), (40, 1e9)):
        pick = (age[older] >= low) & (age[older] < high)
        if np.any(pick):
            lines.append(f"  age {low:>3.0f}-{min(high, 999):<4.0f}: error along the motion {np.mean(along[pick]):+.4f} px, "
                         f"distance moved {np.mean(np.linalg.norm(travelled[older][pick], axis=1)):7.1f} px, n {np.sum(pick)}")
    for label, chosen in (("all tracks", all_rows), ("clean tracks", rows)):
        lines.extend(step_shortfalls(chosen, width, height, label))
    radius_vector = rows[:, 5:7] - principal
    radius = np.linalg.norm(radius_vector, axis=1)
    radial = np.sum(error * radius_vector, axis=1) / np.maximum(radius, 1e-9)
    for low, high in ((0, 100), (100, 200), (200, 300), (300, 1e9)):
        pick = older & (radius >= low) & (radius < high)
        if np.any(pick):
            lines.append(f"  radius {low:>3.0f}-{min(high, 999):<4.0f} px: radial error {np.mean(radial[pick]):+.4f} px, n {np.sum(pick)}")
    stereo = rows[:, 9:11] - rows[:, 11:13]
    ok = np.all(np.isfinite(stereo), axis=1)
    lines.append(f"  camera 1 match error: mean x {np.mean(stereo[ok, 0]):+.4f} px, y {np.mean(stereo[ok, 1]):+.4f} px, "
                 f"rms {np.sqrt(np.mean(np.sum(stereo[ok] ** 2, axis=1))):.3f} px, n {np.sum(ok)}")
    return "\n".join(lines)


def texture_strength(image, pixels, window=11):
    """The smaller eigenvalue of the flow window's gradient matrix (OpenCV's cornerMinEigenVal with
    the flow's window, 3x3 Sobel) at each pixel, rounded to the nearest pixel: how well the window
    pins a point down in its worst direction. 0 on flat ground and along straight edges."""
    import cv2
    strength = cv2.cornerMinEigenVal(np.ascontiguousarray(image), window, 3)
    pixels = np.asarray(pixels, dtype=float).reshape(-1, 2)
    height, width = strength.shape
    cells = np.clip(np.round(pixels).astype(int), 0, [width - 1, height - 1])
    return strength[cells[:, 1], cells[:, 0]]


def frame_steps(rows):
    """Index pairs (row, its track's row of the frame before) of the rows that have one."""
    key = {(int(f), int(t)): i for i, (f, t) in enumerate(rows[:, :2])}
    pairs = [(i, key.get((int(f) - 1, int(t)))) for i, (f, t) in enumerate(rows[:, :2])]
    pairs = np.array([p for p in pairs if p[1] is not None], dtype=int).reshape(-1, 2)
    return pairs[:, 0], pairs[:, 1]


STRENGTH_BINS = (0.0, 0.001, 0.002, 0.004, 0.008, 0.016, np.inf)


def step_noise(rows, strengths=None, jump=1.0):
    """How much each frame's flow step adds to a track's error: the norm of the change of the
    tracked-minus-true pixel from one frame to the next (steps over `jump` px, lost points the flow
    did not flag, are counted apart). With `strengths` (texture_strength of each row's pixel in its
    own frame) also by the strength where the step started: weak windows drift more per step."""
    now, before = frame_steps(rows)
    if not len(now):
        return ["  no frame-to-frame steps"]
    error = rows[:, 3:5] - rows[:, 5:7]
    size = np.linalg.norm(error[now] - error[before], axis=1)
    small = size <= jump
    lines = [f"  per-step error growth: rms {np.sqrt(np.mean(size[small] ** 2)):.4f} px, median "
             f"{np.median(size):.4f}, p90 {np.percentile(size, 90):.4f}, jumps over {jump:g} px "
             f"{100 * np.mean(~small):.2f} % (n {len(size)})"]
    if strengths is None:
        return lines
    start = strengths[before]
    births = strengths[rows[:, 2] == 0]
    lines.append(f"  window strength (min eigenvalue) at birth: median {np.median(births):.4f}; over the "
                 f"steps: quartiles {' '.join(f'{v:.4f}' for v in np.percentile(start, [25, 50, 75]))}")
    for low, high in zip(STRENGTH_BINS[:-1], STRENGTH_BINS[1:]):
        pick = small & (start >= low) & (start < high)
        if np.any(pick):
            lines.append(f"    strength {low:.3f}-{high:<5.3f}: {100 * np.mean((start >= low) & (start < high)):5.1f} % "
                         f"of steps, growth rms {np.sqrt(np.mean(size[pick] ** 2)):.4f} px, median {np.median(size[pick]):.4f}")
    return lines


def recording_strengths(case, seed, build, rows, window=11):
    """texture_strength of every row's tracked camera-0 pixel in its own frame."""
    options, _, _, _, _ = case_geometry(case, seed)
    folder = os.path.abspath(quality.recording(case, build, 1, seed))
    strengths = np.full(len(rows), np.nan)
    frames = rows[:, 0].astype(int)
    for k, image in enumerate(decoded_frames(folder, 0, options.width, options.height)):
        pick = frames == k
        if np.any(pick):
            strengths[pick] = texture_strength(image, rows[pick, 3:5], window)
    return strengths


def same_point_flow(case, seed, build, rows, window=11, levels=3, epsilon=0.03):
    """OpenCV's pyramidal Lucas-Kanade run from the logged tracks' own pixels of the frame before,
    started at the true rotation's prediction: how far its ends are from the logged ones (norms), so
    that a gap between two trackers can be put on the flow or on the points it is given."""
    import cv2
    options, rig, _, poses, _ = case_geometry(case, seed)
    folder = os.path.abspath(quality.recording(case, build, 1, seed))
    now, before = frame_steps(rows)
    criteria = (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 20, epsilon)
    lk = dict(winSize=(window, window), maxLevel=levels, criteria=criteria, flags=cv2.OPTFLOW_USE_INITIAL_FLOW)
    gaps = []
    previous = None
    for k, image in enumerate(decoded_frames(folder, 0, options.width, options.height)):
        pick = rows[now, 0].astype(int) == k
        if previous is not None and np.any(pick):
            points = rows[before[pick], 3:5].astype(np.float32)
            start = rotated_prediction(rig.cameras[0], poses[k - 1][0], poses[k][0], points.astype(float))
            ends, status, _ = cv2.calcOpticalFlowPyrLK(previous, image, points, start.astype(np.float32), **lk)
            gap = np.linalg.norm(ends - rows[now[pick], 3:5], axis=1)
            gaps.append(gap[status[:, 0] == 1])
        previous = image
    return np.concatenate(gaps) if gaps else np.zeros(0)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(quality.ROOT, "build"))
    p.add_argument("--cases", default="walk-stereo")
    p.add_argument("--seeds", default="1,2,3")
    p.add_argument("--features", default="tracked,true", help="feature streams: tracked, flow, true, true-lag, true-SIGMA, engine, engine-clean, engine-cut, engine-true")
    p.add_argument("--imu", default="recorded", help=f"IMU streams: {', '.join(imu_truth.STREAMS)}")
    p.add_argument("--configs", default="consumer-imu-set")
    p.add_argument("--parallel", type=int, default=1)
    p.add_argument("--pixels", action="store_true",
                   help="instead of replays, score Lucas-Kanade tracks of the rendered frames against the truth")
    p.add_argument("--engine-tracks", action="store_true",
                   help="with --pixels: score the engine's own tracker's output (a replay with trackLogPath) instead")
    p.add_argument("--flow-epsilons", default="0.03", help="with --pixels: the flow's stop epsilons to compare")
    p.add_argument("--round-trip", type=float, default=0.0,
                   help="with --pixels: end tracks whose flow back into the previous frame misses by more (px)")
    p.add_argument("--step-noise", action="store_true",
                   help="with --pixels: also the per-step error growth by window strength (and, with "
                   "--engine-tracks, OpenCV's flow from the engine's own points)")
    p.add_argument("--prediction", choices=("rotation", "none"), default="rotation",
                   help="with --pixels: the flow's start, the true rotation's prediction or the last pixel")
    args = p.parse_args(argv)
    cases = [c for c in args.cases.split(",") if c]
    imus = [s for s in args.imu.split(",") if s]
    features = [s for s in args.features.split(",") if s]
    configs = [c for c in args.configs.split(",") if c]
    ENGINE_CONFIG[0] = configs[0] if configs else ENGINE_CONFIG[0]
    for names, known, kind in ((cases, quality.CASES, "case"), (imus, imu_truth.STREAMS, "IMU stream")):
        unknown = [n for n in names if n not in known]
        if unknown:
            print(f"Orvanta error: unknown {kind} {unknown[0]} (known: {', '.join(known)})", file=sys.stderr)
            return 2
    try:
        for name in features:
            parse_stream(name)
        seeds = [int(s) for s in args.seeds.split(",") if s]
    except ValueError as error:
        message = str(error)
        print(message if message.startswith("Orvanta error: ") else f"Orvanta error: bad --seeds: {message}",
              file=sys.stderr)
        return 2
    if args.pixels and args.engine_tracks:
        for case in cases:
            for seed in seeds:
                for config in configs:
                    options, rig, _, _, _ = case_geometry(case, seed)
                    k = rig.cameras[0].camera.intrinsics
                    rows, skipped = engine_pixel_errors(case, seed, args.build, config)
                    print(f"{case}@{seed} engine tracks, {config} (tracks not led by camera 0: {skipped})")
                    print(summarise_pixels(rows, options.width, options.height, np.array([k.principal_x, k.principal_y])))
                    print("\n".join(step_shortfalls(right_rows(rows), options.width, options.height, "camera 1 view")))
                    if args.step_noise:
                        strengths = recording_strengths(case, seed, args.build, rows)
                        print("\n".join(step_noise(rows, strengths)))
                        gap = same_point_flow(case, seed, args.build, rows)
                        print(f"  OpenCV's flow from the same points: ends {np.median(gap):.4f} px from the "
                              f"engine's (median), p90 {np.percentile(gap, 90):.4f}, n {len(gap)}")
        return 0
    if args.pixels:
        epsilons = [float(e) for e in args.flow_epsilons.split(",") if e]
        for case in cases:
            for seed in seeds:
                for epsilon in epsilons:
                    options, rig, _, _, _ = case_geometry(case, seed)
                    k = rig.cameras[0].camera.intrinsics
                    rows = pixel_errors(case, seed, args.build, epsilon=epsilon, prediction=args.prediction,
                                        round_trip=args.round_trip)
                    print(f"{case}@{seed} flow epsilon {epsilon:g}, start {args.prediction}, round trip {args.round_trip:g} px")
                    print(summarise_pixels(rows, options.width, options.height, np.array([k.principal_x, k.principal_y])))
                    if args.step_noise:
                        print("\n".join(step_noise(rows, recording_strengths(case, seed, args.build, rows))))
        return 0
    runs = [(c, s, i, f, k) for c in cases for i in imus for f in features for k in configs for s in seeds]
    for case, seed, imu_stream, feature_stream in sorted({r[:4] for r in runs}):
        variant_recording(case, seed, imu_stream, feature_stream, args.build)
    with ThreadPoolExecutor(max(1, args.parallel)) as pool:
        results = list(pool.map(lambda r: run(*r, args.build), runs))
    print(f"{'run':64s} {'ATE mm':>8s} {'scale %':>8s} {'yaw end deg':>12s} {'yaw max deg':>12s}")
    for (case, seed, imu_stream, feature_stream, config), m in zip(runs, results):
        label = f"{case}@{seed} {imu_stream} {feature_stream} {config}"
        print(f"{label:64s} {m['ate']:8.2f} {m['scale']:+8.3f} {m['yawEnd']:+12.3f} {m['yawMax']:12.3f}")
    print("\nmedian [min-max] over the seeds")
    for case in cases:
        for imu_stream in imus:
            for feature_stream in features:
                for config in configs:
                    rows = [m for r, m in zip(runs, results) if r[0] == case and r[2:] == (imu_stream, feature_stream, config)]
                    ate = [m["ate"] for m in rows]
                    yaw = [m["yawEnd"] for m in rows]
                    scale = [m["scale"] for m in rows]
                    label = f"{case} {imu_stream} {feature_stream} {config}"
                    print(f"{label:56s} ATE {np.median(ate):5.1f} [{min(ate):.1f}-{max(ate):.1f}] mm"
                          f"   scale {np.median(scale):+.2f} [{min(scale):+.2f} {max(scale):+.2f}] %"
                          f"   yaw end {np.median(yaw):+.2f} [{min(yaw):+.2f} {max(yaw):+.2f}] deg")
    return 0


if __name__ == "__main__":
    sys.exit(main())
