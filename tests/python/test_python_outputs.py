"""Cameras, camera poses, outputs, bitmaps and frames as Python sees them."""

import gc
import json

import numpy as np
import pytest

from python_module_support import import_native

K = [[100.0, 0.0, 32.0], [0.0, 100.0, 24.0], [0.0, 0.0, 1.0]]


@pytest.fixture(scope="module")
def modules():
    return import_native()


def test_pinhole_camera_projects_and_unprojects(modules):
    native, _ = modules
    camera = native.Camera(K, 64, 48)
    matrix = camera.getIntrinsicMatrix()
    assert matrix.dtype == np.float64 and matrix.shape == (3, 3)
    np.testing.assert_array_equal(matrix, K)
    ray = camera.pixelToRay(native.PixelCoordinates(132.0, 24.0))
    assert (ray.x / ray.z, ray.y / ray.z) == pytest.approx((1.0, 0.0))
    pixel = camera.rayToPixel(native.Vector3d(1.0, 0.0, 1.0))
    assert (pixel.x, pixel.y) == pytest.approx((132.0, 24.0))  # outside the image is still an answer
    assert camera.rayToPixel(native.Vector3d(0.0, 0.0, -1.0)) is None
    with pytest.raises(TypeError):
        native.Camera(K, 640.0, 480)
    with pytest.raises(TypeError):
        native.Camera(K, width=640, height=480)


def test_projection_matrix_sees_single_precision_clip_distances(modules):
    native, _ = modules
    camera = native.Camera(K, 64, 48)
    near, far = float(np.float32(0.1)), 100.0
    m = camera.getProjectionMatrixOpenGL(0.1, far)
    assert m.shape == (4, 4) and m.dtype == np.float64
    # A point on the optical axis at the near distance lands on depth -1.
    clip = m @ np.array([0.0, 0.0, near, 1.0])
    assert clip[2] / clip[3] == pytest.approx(-1.0, abs=1e-12)


def test_output_fields(modules):
    native, testing = modules
    out = testing.makeOutput(time=2.0, trail=3, cameras=2, tag=7, status=1)
    assert out.status == native.TrackingStatus.TRACKING
    assert out.tag == 7
    assert out.pose.time == 2.0 and out.pose.position.x == 2.0
    cov = out.positionCovariance
    assert cov.dtype == np.float64 and cov.shape == (3, 3)
    np.testing.assert_array_equal(cov, np.arange(9.0).reshape(3, 3))
    assert out.positionCovariance is not cov
    assert out.velocity.x == 1.0 and out.angularVelocity.z == 0.5
    assert (out.acceleration.x, out.acceleration.y, out.acceleration.z) == (0.0, -2.0, 0.25)
    assert out.globalPose is None
    assert json.loads(out.asJson()) == {"tag": 7, "note": "\u00e4"}


def test_pose_trail_refers_into_the_output(modules):
    native, testing = modules
    out = testing.makeOutput(time=2.0, trail=3)
    trail = out.poseTrail
    assert [round(p.time, 9) for p in trail] == [1.9, 1.8, 1.7]
    again = out.poseTrail
    assert again is not trail and again[0].time == trail[0].time
    status = out.status
    del out, again
    gc.collect()
    assert trail[2].time == pytest.approx(1.7)  # the poses keep the output alive
    assert status == native.TrackingStatus.TRACKING


def test_camera_poses_of_an_output(modules):
    native, testing = modules
    out = testing.makeOutput(time=1.0, cameras=2)
    cp = out.getCameraPose(1)
    assert cp.pose.time == 1.0
    for index in (-1, 2):
        with pytest.raises(IndexError):
            out.getCameraPose(index)
    with pytest.raises(TypeError):
        out.getCameraPose(0.5)
    world_to_camera, camera_to_world = cp.getWorldToCameraMatrix(), cp.getCameraToWorldMatrix()
    np.testing.assert_allclose(world_to_camera @ camera_to_world, np.eye(4), atol=1e-12)
    origin, direction = cp.pixelToWorld(native.PixelCoordinates(32.0, 24.0))
    position = cp.getPosition()
    assert (origin.x, origin.y, origin.z) == (position.x, position.y, position.z)
    # The principal ray is the camera's z axis turned into the world.
    np.testing.assert_allclose([direction.x, direction.y, direction.z] / np.linalg.norm(
        [direction.x, direction.y, direction.z]), camera_to_world[:3, 2], atol=1e-12)
    point = [origin.x + 2 * direction.x, origin.y + 2 * direction.y, origin.z + 2 * direction.z]
    pixel = cp.worldToPixel(native.Vector3d(*point))
    assert (pixel.x, pixel.y) == pytest.approx((32.0, 24.0))
    assert cp.camera is cp.camera  # one Python object per native camera
    cp.pose.position.x = 5.0
    assert cp.pose.position.x == 1.0
    p = cp.pose
    p.time = 4.0
    cp.pose = p
    assert cp.pose.time == 4.0
    with pytest.raises(TypeError):
        cp.pose = None


def test_global_pose(modules):
    native, testing = modules
    out = testing.makeOutput(cameras=2, globalPose=True)
    g = out.globalPose
    assert g.status == native.GnssVioOutputStatus.GNSS
    assert g.coordinates.latitude == pytest.approx(60.00001)  # moves north with the output time
    cov = g.enuPositionCovariance
    assert type(cov) is list and len(cov) == 3 and type(cov[0]) is list and cov[0][0] == 4.0
    assert g.enuPositionCovariance is not cov
    assert g.getEnuCameraPose(1, native.WgsCoordinates()).pose.time == 1.0
    with pytest.raises(IndexError, match="invalid vector subscript"):
        g.getEnuCameraPose(2, native.WgsCoordinates())
    with pytest.raises(AttributeError):
        g.status = native.GnssVioOutputStatus.VIO


@pytest.mark.parametrize("format_name, shape, dtype, pixel_bytes", [
    ("GRAY", (480, 640), np.uint8, 1),
    ("RGB", (480, 640, 3), np.uint8, 3),
    ("RGBA", (480, 640, 4), np.uint8, 4),
    ("GRAY16", (480, 640), np.uint16, 2),
])
def test_bitmap_arrays_by_colour_format(modules, format_name, shape, dtype, pixel_bytes):
    native, testing = modules
    fmt = getattr(native.ColorFormat, format_name)
    pixels = np.random.default_rng(1).integers(0, 256, size=640 * 480 * pixel_bytes, dtype=np.uint8).tobytes()
    bitmap = testing.makeBitmap(640, 480, int(fmt), pixels)
    assert (bitmap.getWidth(), bitmap.getHeight(), bitmap.getColorFormat()) == (640, 480, fmt)
    array = bitmap.toArray()
    assert array.shape == shape and array.dtype == dtype and array.flags.owndata
    assert array.tobytes() == pixels
    array[0, 0] = 255
    assert bitmap.toArray().tobytes() == pixels


def test_bitmap_rows_with_padding_are_copied_without_it(modules):
    native, testing = modules
    pixels = bytes(range(5 * 3 * 3))
    bitmap = testing.makeBitmap(5, 3, int(native.ColorFormat.RGB), pixels, stride=20)
    array = bitmap.toArray()
    assert array.shape == (3, 5, 3)
    assert array.tobytes() == pixels  # no 0xEE padding bytes


@pytest.mark.parametrize("fmt, number", [(0, 0), (8, 8), (10, 10)])
def test_bitmap_without_array_layout_is_an_error(modules, capfd, fmt, number):
    _, testing = modules
    bitmap = testing.makeBitmap(2, 2, fmt, b"")
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == f"Orvanta Unsupported color format: {number}"
    assert capfd.readouterr().err == f"Orvanta ERROR: Unsupported color format: {number}\n"


def test_frame_shares_its_camera_pose_and_image(modules):
    native, testing = modules
    bitmap = testing.makeBitmap(4, 2, int(native.ColorFormat.GRAY), bytes(range(8)))
    frame = testing.makeFrame(0, bitmap)
    assert frame.index == 0
    assert frame.image is bitmap
    cp = frame.cameraPose
    p = cp.pose
    p.time = 9.0
    cp.pose = p
    assert frame.cameraPose.pose.time == 9.0  # the frame's own record changed
    del frame
    gc.collect()
    assert cp.pose.time == 9.0
    assert testing.makeFrame(1, None).image is None
