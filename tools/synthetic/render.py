"""Ray-cast rendering of a BoxScene through a camera model.

Each pixel is the mean of `supersample`^2 rays; each ray samples the texture pyramid
trilinearly at the level that matches its footprint on the wall, which keeps distant and
grazing walls free of aliasing. Depth images are cast once per pixel, through its centre.
"""
import os

import cv2
import numpy as np

from synthetic.scene import MIP_LEVELS


def usable_cores():
    """Cores this process may run on: fewer than the machine's when it is pinned (taskset, a
    container's CPU set), and then more render workers would only take turns."""
    return len(os.sched_getaffinity(0)) or 1


# A test run keeps every core busy with tests of its own; render workers there only add their
# cost (each forked worker copies the pages of its parent that it touches: a quarter to twice
# the CPU time of rendering in one process) and save no time, so it sets this to 1.
RENDER_JOBS_VARIABLE = "ORVANTA_RENDER_JOBS"


def render_workers(limit=8):
    """Render processes to start: ORVANTA_RENDER_JOBS when set, else one per usable core, at most
    `limit`."""
    text = os.environ.get(RENDER_JOBS_VARIABLE, "").strip()
    if not text:
        return min(limit, usable_cores())
    if not text.isdigit() or int(text) < 1:
        raise ValueError(f"Orvanta error: {RENDER_JOBS_VARIABLE} must be a whole number of at least 1, got '{text}'")
    return int(text)


class Renderer:
    def __init__(self, camera, supersample=2):
        self.camera = camera
        self.supersample = int(supersample)
        k = camera.intrinsics
        s = self.supersample
        offsets_x = (np.arange(k.width * s) + 0.5) / s - 0.5
        offsets_y = (np.arange(k.height * s) + 0.5) / s - 0.5
        grid = np.stack(np.meshgrid(offsets_x, offsets_y), axis=-1)
        self.rays = camera.unproject(grid).astype(np.float64)
        # Angle between neighbouring rays: the footprint of one ray per metre of distance.
        step_x = np.linalg.norm(np.diff(self.rays, axis=1), axis=-1)
        step_y = np.linalg.norm(np.diff(self.rays, axis=0), axis=-1)
        step_x = np.concatenate([step_x, step_x[:, -1:]], axis=1)
        step_y = np.concatenate([step_y, step_y[-1:, :]], axis=0)
        self.ray_spread = np.maximum(step_x, step_y)
        self._ray_columns = [np.ascontiguousarray(self.rays[..., i]) for i in range(3)]
        self._centre_rays = None  # built on the first depth image

    def render(self, scene, camera_to_world, noise_sigma=0.0, rng=None):
        """Grey image (uint8) seen by the camera whose pose is the 4x4 `camera_to_world`."""
        distance, axis, directions, hits = cast_rays(scene, camera_to_world, self._ray_columns)
        # One mask per axis, picked from three times: np.choose would stack its three choices
        # into a new array on every call.
        on_x, on_y = axis == 0, axis == 1

        def by_axis(x, y, z):
            return np.where(on_x, x, np.where(on_y, y, z))

        direction_on_axis = by_axis(*directions)
        face = 2 * axis + (direction_on_axis > 0.0)

        # Face axes: u = (axis + 1) % 3, v = (axis + 2) % 3.
        hit_u = by_axis(hits[1], hits[2], hits[0])
        hit_v = by_axis(hits[2], hits[0], hits[1])
        origins = np.array([[f.origin_x, f.origin_y] for f in scene.faces], dtype=np.float64)
        column = origins[face, 0] + hit_u / scene.texel_size - 0.5
        row = origins[face, 1] + hit_v / scene.texel_size - 0.5

        incidence = np.maximum(np.abs(direction_on_axis), 0.05)
        footprint = distance * self.ray_spread / incidence / scene.texel_size
        level = np.clip(np.log2(np.maximum(footprint, 1e-9)), 0.0, MIP_LEVELS - 1.0)

        image = self._sample_pyramid(scene.pyramid(), column, row, level)
        s = self.supersample
        shape = image.shape
        image = image.reshape(shape[0] // s, s, shape[1] // s, s).mean(axis=(1, 3))
        if noise_sigma > 0.0:
            image = image + rng.normal(0.0, noise_sigma, size=image.shape)
        return np.clip(np.round(image), 0, 255).astype(np.uint8)

    def depth(self, scene, camera_to_world):
        """Z-depth in metres (float64, one value per pixel) of the walls seen through the centre
        of each pixel: the distance along the optical axis, not along the ray."""
        if self._centre_rays is None:
            k = self.camera.intrinsics
            grid = np.stack(np.meshgrid(np.arange(k.width, dtype=float), np.arange(k.height, dtype=float)),
                            axis=-1)
            rays = self.camera.unproject(grid).astype(np.float64)
            self._centre_rays = [np.ascontiguousarray(rays[..., i]) for i in range(3)]
        distance, _, _, _ = cast_rays(scene, camera_to_world, self._centre_rays)
        return distance * self._centre_rays[2]

    @staticmethod
    def _sample_pyramid(pyramid, column, row, level):
        # Each ray blends two neighbouring levels, so each level samples only the rays that use
        # it: the work grows with the rays, not with rays times levels.
        # Flat arrays and flat indices, in the same order as the image's pixels: gathering with
        # one index array costs a fraction of gathering with a row and a column array.
        shape = column.shape
        column, row = column.reshape(-1), row.reshape(-1)
        lower = np.floor(level.reshape(-1)).astype(np.int64)
        weight = (level.reshape(-1) - lower).astype(np.float32)
        # The level each ray takes its lower and its upper sample from (-1: none), found once
        # rather than compared anew for every level.
        from_lower = np.where(weight < 1.0, lower, -1)
        from_upper = np.where(weight > 0.0, lower + 1, -1)
        result = np.zeros(column.shape, dtype=np.float32)
        for k in range(max(int(lower.min()), 0), min(int(lower.max()) + 2, len(pyramid))):
            picked = np.flatnonzero((from_lower == k) | (from_upper == k))
            if picked.size == 0:
                continue
            picked_weight = weight[picked]
            use = np.where(lower[picked] == k, 1.0 - picked_weight, picked_weight).astype(np.float32)
            scale = 0.5 ** k
            map_x = _rows_for_remap(((column[picked] + 0.5) * scale - 0.5).astype(np.float32))
            map_y = _rows_for_remap(((row[picked] + 0.5) * scale - 0.5).astype(np.float32))
            samples = cv2.remap(pyramid[k], map_x, map_y, cv2.INTER_LINEAR,
                                borderMode=cv2.BORDER_REPLICATE).reshape(-1)[:use.size]
            result[picked] += use * samples
        return result.reshape(shape)


def _rows_for_remap(values, width=4096):
    """`values` padded and folded into rows: cv2.remap takes maps of at most 32767 rows and
    columns."""
    padded = np.zeros(-(-values.size // width) * width, dtype=values.dtype)
    padded[:values.size] = values
    return padded.reshape(-1, width)


def cast_rays(scene, camera_to_world, rays):
    """Where unit rays (three arrays of camera-frame components) from the camera whose pose is
    the 4x4 `camera_to_world` hit the walls: the distance along each ray, the axis of the wall's
    normal, the world-frame ray directions and the hit points relative to the scene's low corner."""
    rotation = camera_to_world[:3, :3]
    origin = camera_to_world[:3, 3]
    if not scene.contains(origin):
        raise ValueError("the camera is outside the scene")
    directions = [rotation[i, 0] * rays[0] + rotation[i, 1] * rays[1] + rotation[i, 2] * rays[2]
                  for i in range(3)]
    # Distance to the wall ahead along each axis; the nearest one is hit.
    with np.errstate(divide="ignore", invalid="ignore"):
        along = [np.where(d > 0.0, scene.high[i] - origin[i], scene.low[i] - origin[i]) / d
                 for i, d in enumerate(directions)]
    along = [np.where(np.isfinite(a) & (a >= 0.0), a, np.inf) for a in along]
    distance = np.minimum(np.minimum(along[0], along[1]), along[2])
    axis = np.where(along[0] == distance, 0, np.where(along[1] == distance, 1, 2))
    hits = [origin[i] + directions[i] * distance - scene.low[i] for i in range(3)]
    return distance, axis, directions, hits
