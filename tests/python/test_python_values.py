"""Enumerations and value types of the Python module."""

import numpy as np
import pytest

from python_module_support import import_native


@pytest.fixture(scope="module")
def native():
    return import_native()[0]


def test_enumerations_compare_by_type_and_value(native):
    TrackingStatus, ColorFormat = native.TrackingStatus, native.ColorFormat
    assert TrackingStatus(1) == TrackingStatus.TRACKING
    assert TrackingStatus.TRACKING != 1
    assert TrackingStatus.TRACKING != native.GnssVioOutputStatus.GNSS
    assert int(ColorFormat.GRAY16) == 7
    assert ColorFormat(4).value == 4  # values are not checked
    assert hash(TrackingStatus.LOST_TRACKING) == hash(2)
    assert str(TrackingStatus.INIT) == "TrackingStatus.INIT"
    assert repr(native.GnssVioOutputStatus.VPS) == "<GnssVioOutputStatus.VPS: 2>"
    assert list(ColorFormat.__members__) == ["NONE", "GRAY", "RGB", "RGBA", "GRAY16"]
    with pytest.raises(TypeError):
        TrackingStatus(2 ** 31)


def test_vectors_take_numbers_positionally(native):
    v = native.Vector3d()
    assert (v.x, v.y, v.z) == (0.0, 0.0, 0.0)
    v = native.Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        native.Vector3d(x=1, y=2, z=3)
    with pytest.raises(TypeError):
        native.Vector3d("1", 2, 3)


@pytest.mark.parametrize("make", [
    lambda n: n.Vector3f(0.1, 0.2, 0.3),
    lambda n: n.PixelCoordinates(0.1, 0.2),
])
def test_single_precision_fields_round_to_float32(native, make):
    value = make(native)
    assert value.x == float(np.float32(0.1)) == 0.10000000149011612
    value.y = 1e-46  # below the smallest float32
    assert value.y == 0.0


def test_value_properties_are_copies(native):
    pose = native.Pose.fromMatrix(0.0, np.eye(4))
    pose.position.x = 5.0
    assert pose.position.x == 0.0
    p = pose.position
    p.x = 5.0
    pose.position = p
    assert pose.position.x == 5.0
    q = pose.orientation
    q.w, q.z = 0.0, 1.0
    pose.orientation = q
    assert (pose.orientation.z, pose.orientation.w) == (1.0, 0.0)
    assert native.Vector3d(1, 2, 3) != native.Vector3d(1, 2, 3)  # identity


@pytest.mark.parametrize("matrix", [np.eye(4), np.eye(4).tolist(), tuple(map(tuple, np.eye(4)))])
def test_pose_from_identity_matrix(native, matrix):
    pose = native.Pose.fromMatrix(0.5, matrix)
    assert pose.time == 0.5
    assert (pose.position.x, pose.position.y, pose.position.z) == (0, 0, 0)
    q = pose.orientation
    assert (q.x, q.y, q.z, q.w) == (0, 0, 0, 1)
    m = pose.asMatrix()
    assert m.dtype == np.float64 and m.shape == (4, 4) and m.flags.c_contiguous
    assert np.array_equal(m, np.eye(4))


def test_pose_matrix_round_trip_ignores_row_three(native):
    angle = 0.7
    m = np.eye(4)
    m[:3, :3] = [[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]]
    m[:3, 3] = [1.0, -2.0, 3.5]
    pose = native.Pose.fromMatrix(3.0, m)
    q = pose.orientation
    assert q.z == pytest.approx(np.sin(angle / 2)) and q.w == pytest.approx(np.cos(angle / 2))
    np.testing.assert_allclose(pose.asMatrix(), m, atol=1e-12)
    m2 = m.copy()
    m2[3] = [9, 9, 9, 9]
    np.testing.assert_array_equal(native.Pose.fromMatrix(3.0, m2).asMatrix(), pose.asMatrix())
    a = pose.asMatrix()
    a[0, 3] = 100.0
    assert pose.position.x == 1.0  # the array is the caller's own


@pytest.mark.parametrize("bad", [np.eye(3).tolist(), np.zeros((3, 4)).tolist(), np.zeros((4, 3)).tolist(),
                                 [[1, 0, 0, "a"]] * 4, None])
def test_pose_from_matrix_refuses_other_shapes(native, bad):
    with pytest.raises(TypeError):
        native.Pose.fromMatrix(0.0, bad)


def test_classes_without_constructors(native):
    for name in ("Quaternion", "Pose", "GnssVioOutput", "CameraPose", "VioOutput", "Bitmap", "Frame"):
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(native, name)()


def test_feature_points_and_their_list(native):
    point = native.FeaturePoint()
    assert point.id == 0
    assert (point.pixelCoordinates.x, point.position.z) == (0.0, 0.0)
    with pytest.raises(AttributeError):
        point.id = 3
    points = native.FeaturePointVector()
    assert not points and len(points) == 0
    points.append(native.FeaturePoint())
    first = points[0]
    del points
    assert first.id == 0  # the element keeps its list alive
    assert not hasattr(native.FeaturePointVector, "count")


IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


@pytest.mark.parametrize("make, attribute, value, takes", [
    (lambda n: n.Vector3d(), "x", "a", "float"),
    (lambda n: n.PixelCoordinates(), "y", None, "float"),
    (lambda n: n.Pose.fromMatrix(0.0, IDENTITY), "position", 3, "orvanta.Vector3d"),
    (lambda n: n.Pose.fromMatrix(0.0, IDENTITY), "time", "now", "float"),
    (lambda n: n.WgsCoordinates(), "latitude", [60], "float"),
    (lambda n: n.depthai.Configuration(), "useStereo", "yes", "bool"),
    (lambda n: n.depthai.Configuration(), "monoQueueSize", 2.5, "int"),
    (lambda n: n.depthai.Configuration(), "imuToGnss", (1, 2, 3), "orvanta.Vector3d"),
])
def test_assigning_a_wrong_type_names_the_property(native, make, attribute, value, takes):
    target = make(native)
    with pytest.raises(TypeError) as error:
        setattr(target, attribute, value)
    lines = str(error.value).splitlines()
    assert lines[0] == f"{attribute}(): incompatible function arguments. The following argument types are supported:"
    assert lines[1].strip().endswith(f"arg0: {takes}) -> None")


def test_keyword_settings_of_the_wrong_type_name_the_setting(native):
    with pytest.raises(TypeError, match=r"^useSlam\(\): incompatible function arguments"):
        native.depthai.Configuration(useSlam="no")
