"""Writers of a recording folder: data.jsonl, calibration.json, groundtruth.jsonl and one video
(FFV1 in Matroska through ffmpeg) or PNG folder per camera."""
import json
import os
import shutil
import subprocess
from fractions import Fraction

import cv2

from synthetic.rotation import matrix_to_quaternion

HEADER = {"sdkVersion": "1.53.1", "version": "1.0.0"}


def dumps(value):
    """Compact JSON with sorted keys, the layout of the engine's own recordings."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, allow_nan=False)


def vector(v):
    return {"x": float(v[0]), "y": float(v[1]), "z": float(v[2])}


def quaternion(q):
    return {"x": float(q[0]), "y": float(q[1]), "z": float(q[2]), "w": float(q[3])}


def sensor_line(time, kind, values):
    return {"time": float(time), "sensor": {"type": kind, "values": [float(v) for v in values]}}


def frames_line(number, time, width, height, camera_count):
    entries = []
    for camera in range(camera_count):
        entry = {"cameraInd": camera, "colorFormat": "gray", "width": width, "height": height}
        if camera_count > 1:
            entry["number"] = number  # per-camera frame counter of stereo recordings
        entries.append(entry)
    return {"frames": entries, "number": number, "time": float(time)}


def ground_truth_state(time, position, rotation, velocity):
    return {"time": float(time), "position": vector(position),
            "orientation": quaternion(matrix_to_quaternion(rotation)), "velocity": vector(velocity)}


class FfmpegVideoSink:
    """Lossless grey video: raw frames piped into an ffmpeg child started from an argument list."""

    def __init__(self, path, width, height, fps):
        if shutil.which("ffmpeg") is None:
            raise RuntimeError("writing video needs ffmpeg on the search path; use --video png")
        rate = Fraction(fps).limit_denominator(1001)
        # Absolute, so that no folder name can read as an ffmpeg option or protocol.
        self.path = os.path.abspath(path)
        self.shape = (height, width)
        self.process = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
             "-f", "rawvideo", "-pixel_format", "gray", "-video_size", f"{width}x{height}",
             "-framerate", f"{rate.numerator}/{rate.denominator}", "-i", "pipe:0",
             "-c:v", "ffv1", "-level", "3", "-pix_fmt", "gray", "-f", "matroska", self.path],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def write(self, image):
        if image.shape != self.shape:
            raise ValueError("frame size differs from the video size")
        self.process.stdin.write(image.tobytes())

    def close(self):
        self.process.stdin.close()
        error = self.process.stderr.read().decode(errors="replace")
        if self.process.wait() != 0:
            raise RuntimeError(f"ffmpeg failed writing {self.path}: {error.strip()}")


class PngFolderSink:
    def __init__(self, folder):
        self.folder = folder
        self.index = 0
        os.makedirs(folder, exist_ok=True)

    def write(self, image):
        path = os.path.join(self.folder, f"{self.index:08d}.png")
        if not cv2.imwrite(path, image):
            raise RuntimeError(f"could not write {path}")
        self.index += 1

    def close(self):
        pass


def video_sinks(folder, video_format, camera_count, width, height, fps):
    sinks = []
    for camera in range(camera_count):
        suffix = "" if camera == 0 else str(camera + 1)
        if video_format == "mkv":
            sinks.append(FfmpegVideoSink(os.path.join(folder, f"data{suffix}.mkv"), width, height, fps))
        else:
            sinks.append(PngFolderSink(os.path.join(folder, f"frames{camera + 1}")))
    return sinks


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(value, stream, indent=4)
        stream.write("\n")
