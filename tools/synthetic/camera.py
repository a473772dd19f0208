"""Camera models in the layout of calibration.json, and the camera rig of a device.

Pixel coordinates put the centre of the top-left pixel at (0, 0). Camera coordinates: x right,
y down, z forward.
"""
from dataclasses import dataclass, field

import numpy as np

from synthetic.rotation import invert_rigid


@dataclass(frozen=True)
class Intrinsics:
    focal_x: float
    focal_y: float
    principal_x: float
    principal_y: float
    width: int
    height: int

    def to_normalized(self, pixels):
        pixels = np.asarray(pixels, dtype=float)
        return np.stack([(pixels[..., 0] - self.principal_x) / self.focal_x,
                         (pixels[..., 1] - self.principal_y) / self.focal_y], axis=-1)

    def to_pixels(self, normalized):
        return np.stack([normalized[..., 0] * self.focal_x + self.principal_x,
                         normalized[..., 1] * self.focal_y + self.principal_y], axis=-1)


class PinholeCamera:
    """Pinhole with optional radial distortion factor 1 + k1 r^2 + k2 r^4 + k3 r^6."""
    model = "pinhole"

    def __init__(self, intrinsics, coefficients=()):
        if len(coefficients) not in (0, 3):
            raise ValueError("the pinhole model takes 0 or 3 distortion coefficients")
        self.intrinsics = intrinsics
        self.coefficients = tuple(float(c) for c in coefficients)

    def _radial_factor(self, r2):
        if not self.coefficients:
            return np.ones_like(r2), np.zeros_like(r2)
        k1, k2, k3 = self.coefficients
        factor = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))
        derivative = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2)  # d factor / d r2
        return factor, derivative

    def project(self, points):
        """Camera-frame points (..., 3) to pixels (..., 2) and a validity mask (z > 0)."""
        points = np.asarray(points, dtype=float)
        z = points[..., 2]
        valid = z > 1e-9
        safe_z = np.where(valid, z, 1.0)
        normalized = points[..., :2] / safe_z[..., None]
        factor, _ = self._radial_factor(np.sum(normalized ** 2, axis=-1))
        return self.intrinsics.to_pixels(normalized * factor[..., None]), valid

    def unproject(self, pixels):
        """Pixels (..., 2) to unit rays (..., 3), inverting the distortion by Newton's method."""
        distorted = self.intrinsics.to_normalized(pixels)
        point = distorted.copy()
        for _ in range(50):
            x, y = point[..., 0], point[..., 1]
            r2 = x * x + y * y
            factor, derivative = self._radial_factor(r2)
            residual = distorted - point * factor[..., None]
            j00 = factor + 2.0 * x * x * derivative
            j11 = factor + 2.0 * y * y * derivative
            j01 = 2.0 * x * y * derivative
            determinant = j00 * j11 - j01 * j01
            step_x = (j11 * residual[..., 0] - j01 * residual[..., 1]) / determinant
            step_y = (j00 * residual[..., 1] - j01 * residual[..., 0]) / determinant
            point = point + np.stack([step_x, step_y], axis=-1)
            if np.max(np.abs(residual)) < 1e-13:
                break
        rays = np.concatenate([point, np.ones(point.shape[:-1] + (1,))], axis=-1)
        return rays / np.linalg.norm(rays, axis=-1, keepdims=True)


class KannalaBrandt4Camera:
    """Fisheye: radius theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8)."""
    model = "kannala-brandt4"

    def __init__(self, intrinsics, coefficients=(0.0, 0.0, 0.0, 0.0)):
        if len(coefficients) != 4:
            raise ValueError("the Kannala-Brandt model takes 4 distortion coefficients")
        self.intrinsics = intrinsics
        self.coefficients = tuple(float(c) for c in coefficients)

    def _radius(self, theta):
        k1, k2, k3, k4 = self.coefficients
        t2 = theta * theta
        radius = theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))))
        derivative = 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)))
        return radius, derivative

    def project(self, points):
        points = np.asarray(points, dtype=float)
        lateral = np.linalg.norm(points[..., :2], axis=-1)
        theta = np.arctan2(lateral, points[..., 2])
        valid = points[..., 2] > 1e-9
        radius, _ = self._radius(theta)
        scale = np.where(lateral > 1e-15, radius / np.where(lateral > 1e-15, lateral, 1.0), 0.0)
        return self.intrinsics.to_pixels(points[..., :2] * scale[..., None]), valid

    def unproject(self, pixels):
        distorted = self.intrinsics.to_normalized(pixels)
        radius = np.linalg.norm(distorted, axis=-1)
        theta = radius.copy()
        for _ in range(50):
            value, derivative = self._radius(theta)
            step = (value - radius) / derivative
            theta = theta - step
            if np.max(np.abs(step)) < 1e-14:
                break
        direction = np.where(radius[..., None] > 1e-15,
                             distorted / np.where(radius > 1e-15, radius, 1.0)[..., None], 0.0)
        return np.concatenate([direction * np.sin(theta)[..., None], np.cos(theta)[..., None]],
                              axis=-1)


class PinholeRadtan8Camera:
    """Pinhole with rational radial (k1, k2, k3 over k4, k5, k6) and tangential (p1, p2)
    distortion; coefficients in the order k1, k2, p1, p2, k3, k4, k5, k6."""
    model = "pinhole-radtan8"

    def __init__(self, intrinsics, coefficients=(0.0,) * 8):
        if len(coefficients) != 8:
            raise ValueError("the radial-tangential model takes 8 distortion coefficients")
        self.intrinsics = intrinsics
        self.coefficients = tuple(float(c) for c in coefficients)

    def distort(self, normalized):
        k1, k2, p1, p2, k3, k4, k5, k6 = self.coefficients
        x, y = normalized[..., 0], normalized[..., 1]
        r2 = x * x + y * y
        factor = (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))) / (1.0 + r2 * (k4 + r2 * (k5 + r2 * k6)))
        return np.stack([x * factor + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                         y * factor + 2.0 * p2 * x * y + p1 * (r2 + 2.0 * y * y)], axis=-1)

    def project(self, points):
        points = np.asarray(points, dtype=float)
        z = points[..., 2]
        valid = z > 1e-9
        normalized = points[..., :2] / np.where(valid, z, 1.0)[..., None]
        return self.intrinsics.to_pixels(self.distort(normalized)), valid

    def unproject(self, pixels):
        """Newton's method on the distortion, from the point with the radial factor undone."""
        target = self.intrinsics.to_normalized(pixels)
        current = target.copy()
        r2 = np.sum(target ** 2, axis=-1, keepdims=True)
        k1, k2, _, _, k3, k4, k5, k6 = self.coefficients
        current = target * (1.0 + r2 * (k4 + r2 * (k5 + r2 * k6))) / (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)))
        step = 1e-7
        for _ in range(12):
            distorted = self.distort(current)
            residual = distorted - target
            if np.max(np.abs(residual)) < 1e-13:
                break
            dx = (self.distort(current + [step, 0.0]) - distorted) / step
            dy = (self.distort(current + [0.0, step]) - distorted) / step
            det = dx[..., 0] * dy[..., 1] - dy[..., 0] * dx[..., 1]
            current = current - np.stack([(dy[..., 1] * residual[..., 0] - dy[..., 0] * residual[..., 1]) / det,
                                          (-dx[..., 1] * residual[..., 0] + dx[..., 0] * residual[..., 1]) / det],
                                         axis=-1)
        rays = np.concatenate([current, np.ones(current.shape[:-1] + (1,))], axis=-1)
        return rays / np.linalg.norm(rays, axis=-1, keepdims=True)


CAMERA_MODELS = {model.model: model for model in (PinholeCamera, KannalaBrandt4Camera, PinholeRadtan8Camera)}
# Names a session reads, where they differ from a camera's own: sessions know the
# radial-tangential 8 model as "brown-conrady" (the calibration tool's name for it too).
ENGINE_MODEL_NAMES = {PinholeRadtan8Camera.model: "brown-conrady"}


def camera_from_calibration(entry):
    """The camera of one calibration.json camera entry, read as sessions read it: "pinhole" with
    eight coefficients and "brown-conrady" are the radial-tangential 8 model."""
    name = entry.get("model")
    coefficients = entry.get("distortionCoefficients", ())
    if name == "brown-conrady" or (name == "pinhole" and len(coefficients) == 8):
        name = PinholeRadtan8Camera.model
    if name not in CAMERA_MODELS:
        raise ValueError(f"camera model {name!r} is not one the generator renders "
                         f"({', '.join(sorted(set(CAMERA_MODELS) | {'brown-conrady'}))})")
    intrinsics = Intrinsics(float(entry["focalLengthX"]), float(entry["focalLengthY"]),
                            float(entry["principalPointX"]), float(entry["principalPointY"]),
                            int(entry["imageWidth"]), int(entry["imageHeight"]))
    return CAMERA_MODELS[name](intrinsics, coefficients)


@dataclass
class RigCamera:
    camera: object
    imu_to_camera: np.ndarray  # 4x4, maps IMU coordinates into camera coordinates

    @property
    def camera_to_imu(self):
        return invert_rigid(self.imu_to_camera)


@dataclass
class CameraRig:
    cameras: list
    time_shift: float = 0.0  # recorded frame time minus capture time in the IMU clock
    write_time_shift: bool = True
    model_names: dict = field(default_factory=dict)  # written instead of the cameras' own names

    @classmethod
    def from_calibration(cls, document):
        """The rig a calibration.json describes (a true one or an estimated one)."""
        entries = document.get("cameras") or []
        if not entries:
            raise ValueError("the calibration has no cameras")
        shifts = {float(e.get("imuToCameraShiftSeconds", 0.0)) for e in entries}
        if len(shifts) != 1:
            raise ValueError("the cameras of the calibration have different time shifts")
        cameras = []
        for entry in entries:
            imu_to_camera = np.asarray(entry["imuToCamera"], dtype=float)
            if imu_to_camera.shape != (4, 4):
                raise ValueError("imuToCamera must be a 4 x 4 matrix")
            cameras.append(RigCamera(camera_from_calibration(entry), imu_to_camera))
        return cls(cameras, shifts.pop())

    def calibration(self):
        """The calibration.json document of the rig."""
        entries = []
        for rig_camera in self.cameras:
            camera = rig_camera.camera
            k = camera.intrinsics
            entry = {
                "model": self.model_names.get(camera.model, camera.model),
                "focalLengthX": k.focal_x,
                "focalLengthY": k.focal_y,
                "principalPointX": k.principal_x,
                "principalPointY": k.principal_y,
                "imageWidth": k.width,
                "imageHeight": k.height,
                "imuToCamera": [[float(v) for v in row] for row in rig_camera.imu_to_camera],
            }
            if camera.coefficients:
                entry["distortionCoefficients"] = list(camera.coefficients)
            if self.write_time_shift and self.time_shift != 0.0:
                entry["imuToCameraShiftSeconds"] = self.time_shift
            entries.append(entry)
        return {"cameras": entries}
