"""Writes the seed corpus of the apriltag_grid fuzz target: the synthetic AprilGrid of 3 x 3 tags
(tools/synthetic) rendered through a pinhole camera from a few views into small grey images, each
stored as the target reads its input: width - 64, height - 64, then the pixels row by row.

Run with a Python that has numpy: python3 fuzz/render_apriltag_grid_seeds.py
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from synthetic.calibration import RayMapRenderer  # noqa: E402
from synthetic.calibration_target import AprilGrid  # noqa: E402
from synthetic.camera import Intrinsics, PinholeCamera  # noqa: E402
from synthetic.rotation import axis_angle_matrix, rigid_transform  # noqa: E402

# name: (width, height, distance in metres, tilt about the target's x and y axes in radians, roll)
VIEWS = {
    "frontal_160x120": (160, 120, 0.30, 0.0, 0.0, 0.0),
    "tilted_160x120": (160, 120, 0.28, 0.35, -0.25, 0.3),
    "frontal_96x96": (96, 96, 0.21, 0.0, 0.0, 0.0),
    "rolled_128x100": (128, 100, 0.26, -0.2, 0.3, -0.8),
    "small_64x64": (64, 64, 0.20, 0.1, 0.1, 0.0),
}


def target_to_camera(target, distance, tilt_x, tilt_y, roll):
    """The camera on the printed side (+z) of the target, looking at its centre; x to the right
    and y down in the image, so the target's y runs up."""
    frontal = np.diag([1.0, -1.0, -1.0])  # target to camera axes
    tilt = axis_angle_matrix([tilt_x, 0.0, 0.0]) @ axis_angle_matrix([0.0, tilt_y, 0.0]) @ \
        axis_angle_matrix([0.0, 0.0, roll])
    rotation = frontal @ tilt.T  # target to camera
    camera_in_target = target.centre() + tilt @ np.array([0.0, 0.0, distance])
    return rigid_transform(rotation, -rotation @ camera_in_target)


def main():
    target = AprilGrid(cols=3, rows=3, tag_size=0.05, tag_spacing=0.3)
    folder = os.path.join(ROOT, "fuzz", "corpus", "apriltag_grid")
    os.makedirs(folder, exist_ok=True)
    for name, (width, height, distance, tilt_x, tilt_y, roll) in VIEWS.items():
        focal = 0.9 * width
        camera = PinholeCamera(Intrinsics(focal, focal, (width - 1) / 2, (height - 1) / 2, width, height))
        image = RayMapRenderer(camera, target, supersampling=4).render(
            target_to_camera(target, distance, tilt_x, tilt_y, roll))
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(bytes([width - 64, height - 64]) + image.astype(np.uint8).tobytes())


if __name__ == "__main__":
    main()
