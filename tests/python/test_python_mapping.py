"""The `mapping` submodule: what Python reads of a mapper output, which values are shared with the
engine, which are views into a parent and which are copies, and the arrays' shapes and types."""

import gc

import numpy as np
import pytest

from conftest import MODULE_DIR
from python_module_support import import_native


def rows(values):
    """Rows of three, also when there are none."""
    return np.array(values, dtype=float).reshape(-1, 3)


@pytest.fixture(scope="module")
def modules():
    """orvanta_native and the helper module that builds mapping outputs."""
    native, _ = import_native()
    if not list(MODULE_DIR.glob("orvanta_native_mapping_testing.*so")):
        pytest.skip(f"orvanta_native_mapping_testing is not built in {MODULE_DIR}")
    import orvanta_native_mapping_testing
    return native, orvanta_native_mapping_testing


@pytest.fixture
def output(modules):
    _, testing = modules
    return testing.makeMapperOutput()


def test_output_lists_key_frames_ascending_in_a_fresh_dict_at_each_read(modules, output):
    native, _ = modules
    assert isinstance(output, native.mapping.MapperOutput)
    first, second = output.map.keyFrames, output.map.keyFrames
    assert first is not second
    assert list(first) == [2, 5, 9] and list(second) == [2, 5, 9]
    assert all(isinstance(k, native.mapping.KeyFrame) for k in first.values())
    assert [k.id for k in first.values()] == [2, 5, 9]
    del first[2]  # changing the dict changes nothing natively
    assert list(output.map.keyFrames) == [2, 5, 9]
    assert list(output.map.mapPoints) == [1, 4]
    # In the order the engine gave them, not sorted.
    assert output.updatedKeyFrames == [9, 5, 2]
    assert output.updatedMapPoints == [1, 4]
    assert output.finalMap is False
    assert isinstance(output.mesh, native.mapping.Mesh)
    _, testing = modules
    assert testing.makeMapperOutput(withMesh=False).mesh is None
    assert testing.makeMapperOutput(finalMap=True).finalMap is True


def test_map_point_view_outlives_the_output_and_writes_through(modules):
    _, testing = modules
    output = testing.makeMapperOutput()
    game_map = output.map
    point = game_map.mapPoints[4]
    assert (point.x, point.y, point.z) == (4.0, 5.0, 6.0)
    point.x = 40.0  # a view: the map holds the change
    assert game_map.mapPoints[4].x == 40.0
    del output, game_map
    gc.collect()
    assert (point.x, point.y, point.z) == (40.0, 5.0, 6.0)


def test_angular_velocity_is_a_new_copy_at_each_read(output):
    key_frame = output.map.keyFrames[5]
    first = key_frame.angularVelocity
    assert first is not key_frame.angularVelocity
    assert (first.x, first.y, first.z) == pytest.approx((0.5, 0.2, 0.3))
    first.x = 99.0
    assert key_frame.angularVelocity.x == pytest.approx(0.5)


def test_key_frame_members_and_absent_data(modules, output):
    native, testing = modules
    key_frames = output.map.keyFrames
    assert key_frames[9].pointCloud is None
    assert key_frames[5].pointCloud.empty()
    frames = key_frames[2].frameSet
    assert isinstance(frames, native.mapping.FrameSet)
    assert isinstance(frames.primaryFrame, native.mapping.Frame)
    assert frames.secondaryFrame is None
    assert key_frames[9].frameSet.depthFrame is None
    assert testing.makeFrameSet(withRgb=False).rgbFrame is None

    primary = frames.primaryFrame
    assert primary.depthScale == -1.0
    assert frames.depthFrame.depthScale == pytest.approx(1.0 / 1024.0)
    image = primary.image
    assert isinstance(image, native.Bitmap)
    assert (image.getWidth(), image.getHeight()) == (64, 48)
    assert np.all(image.toArray() == 10)

    pose = primary.cameraPose  # a view of the frame's pose
    assert pose.pose.position.x == 2.0
    moved = pose.pose
    moved.position = native.Vector3d(7.0, 0.0, 0.0)
    pose.pose = moved
    assert frames.primaryFrame.cameraPose.pose.position.x == 7.0

    features = primary.sparseFeatures
    assert isinstance(features, native.FeaturePointVector)
    assert [f.id for f in features] == [7, 8]
    del features[0]  # a view of the frame's list
    assert [f.id for f in frames.primaryFrame.sparseFeatures] == [8]

    (marker,) = primary.visualMarkers
    assert isinstance(marker, native.mapping.VisualMarker)
    assert (marker.id, marker.size, marker.hasPose) == (17, 0.25, True)
    assert (marker.center.x, marker.center.y) == (10.0, 11.0)
    assert [(c.x, c.y) for c in marker.corners] == [(1, 2), (3, 4), (5, 6), (7, 8)]
    assert marker.pose.position.z == 2.0
    corners = marker.corners
    corners[0].x = 100.0  # copies
    assert marker.corners[0].x == 1.0
    del output, frames, primary
    gc.collect()
    assert marker.id == 17  # the view keeps its frame alive


# (points, normals, colours): a table of clouds and what each array method gives.
CLOUDS = [
    ("empty", 0, False, 0),
    ("positions only", 3, False, 0),
    ("normals and colours", 3, True, 3),
]


@pytest.mark.parametrize("name,points,normals,colours", CLOUDS, ids=[c[0] for c in CLOUDS])
def test_point_cloud_arrays(modules, name, points, normals, colours):
    _, testing = modules
    cloud = testing.makePointCloud(points, normals, colours)
    assert cloud.size() == points and cloud.empty() == (points == 0)
    assert cloud.hasNormals() == normals and cloud.hasColors() == (colours > 0)

    positions = cloud.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (points, 3)
    assert positions.flags.c_contiguous and positions.flags.writeable and positions.flags.owndata
    np.testing.assert_array_equal(positions, rows([[i, 2 * i, 3] for i in range(points)]))

    normal_rows = cloud.getNormalData()
    assert normal_rows.dtype == np.float32
    # Absent data gives no rows, never rows of whatever memory held.
    assert normal_rows.shape == ((points, 3) if normals else (0, 3))
    np.testing.assert_array_equal(normal_rows, rows([[0, 0, 1]] * normal_rows.shape[0]))

    colour_rows = cloud.getRGB24Data()
    assert colour_rows.dtype == np.uint8
    assert colour_rows.shape == ((points, 3) if colours else (0, 3))
    np.testing.assert_array_equal(colour_rows, rows([[10 * i, 100, 200] for i in range(colour_rows.shape[0])]))

    if points:
        p = cloud.getPosition(points - 1)
        assert (p.x, p.y, p.z) == (points - 1, 2 * (points - 1), 3)
        if colours:
            assert cloud.getRGB24(1) == [10, 100, 200]
        else:
            with pytest.raises(IndexError, match="^invalid vector subscript$"):
                cloud.getRGB24(0)
        if not normals:
            with pytest.raises(IndexError, match="^invalid vector subscript$"):
                cloud.getNormal(0)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getPosition(points)


def test_point_index_must_be_a_non_negative_int(modules):
    _, testing = modules
    cloud = testing.makePointCloud(3, True, 3)
    for bad in (-1, 1.0, "1", None):
        with pytest.raises(TypeError):
            cloud.getPosition(bad)
    with pytest.raises(TypeError):
        cloud.getNormal(-1)
    with pytest.raises(TypeError):
        cloud.getPosition(i=0)  # positional only


def test_cloud_short_of_colours_raises_index_error(modules):
    _, testing = modules
    cloud = testing.makePointCloud(3, False, 2)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getRGB24Data()
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getRGB24(2)


def test_changing_a_returned_array_leaves_the_engine_data(modules):
    _, testing = modules
    cloud = testing.makePointCloud(3, True, 3)
    positions = cloud.getPositionData()
    positions[:] = -5.0
    cloud.getRGB24Data()[:] = 0
    np.testing.assert_array_equal(cloud.getPositionData()[:, 2], [3, 3, 3])
    np.testing.assert_array_equal(cloud.getRGB24Data()[:, 2], [200, 200, 200])
    mesh = testing.makeMesh()
    faces = mesh.getFaceVertices()
    faces[:] = 0
    np.testing.assert_array_equal(mesh.getFaceVertices(), [[0, 1, 2], [0, 2, 3]])
    # Arrays stay valid after every mapping object is gone.
    del cloud, mesh
    gc.collect()
    assert positions.shape == (3, 3) and faces.shape == (2, 3)


# (normals, face normal indices, empty): vertex/normal/face counts and array shapes.
MESHES = [
    ("full", True, True, False, 4, 4, 2, 2),
    ("no normals", False, False, False, 4, 0, 2, 0),
    ("normals without face indices", True, False, False, 4, 4, 2, 0),
    ("empty", False, False, True, 0, 0, 0, 0),
]


@pytest.mark.parametrize("name,normals,face_normals,empty,vertices,normal_count,faces,face_normal_rows", MESHES,
                         ids=[m[0] for m in MESHES])
def test_mesh_arrays(modules, name, normals, face_normals, empty, vertices, normal_count, faces,
                     face_normal_rows):
    _, testing = modules
    mesh = testing.makeMesh(normals, face_normals, empty)
    assert (mesh.vertexCount(), mesh.normalCount(), mesh.faceCount()) == (vertices, normal_count, faces)
    assert mesh.empty() == empty and mesh.hasNormals() == normals
    positions = mesh.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (vertices, 3)
    if vertices:
        np.testing.assert_array_equal(positions[2], [1, 1, 1])
    normal_rows = mesh.getNormalData()
    assert normal_rows.dtype == np.float32 and normal_rows.shape == (normal_count, 3)
    face_rows = mesh.getFaceVertices()
    assert face_rows.dtype == np.uint32 and face_rows.shape == (faces, 3)
    face_normals_rows = mesh.getFaceNormals()
    assert face_normals_rows.dtype == np.uint32 and face_normals_rows.shape == (face_normal_rows, 3)
    np.testing.assert_array_equal(face_normals_rows, face_rows[:face_normal_rows])


def test_frame_set_operations_and_their_errors(modules):
    native, testing = modules
    frames = testing.makeFrameSet(distorted=False)
    primary = frames.primaryFrame
    # An undistorted camera: the input frame itself.
    assert frames.getUndistortedFrame(primary) is primary
    # Depth already aligned with the primary camera at its size: the depth frame itself.
    assert frames.getAlignedDepthFrame(primary) is frames.depthFrame

    for call, text in [
        (lambda: frames.getUndistortedFrame(None),
         "Orvanta error: getUndistortedFrame called with null distortedFrame"),
        (lambda: frames.getAlignedDepthFrame(None), "Orvanta error: getAlignedDepthFrame called with null target"),
        (lambda: testing.makeFrameSet(withDepth=False).getAlignedDepthFrame(primary),
         "Orvanta error: getAlignedDepthFrame called with null depth frame"),
    ]:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == text
    for bad in (1, "frame", native.Vector3d()):
        with pytest.raises(TypeError):
            frames.getUndistortedFrame(bad)

    distorted = testing.makeFrameSet(distorted=True)
    undistorted = distorted.getUndistortedFrame(distorted.primaryFrame)
    assert isinstance(undistorted, native.mapping.Frame)
    assert undistorted is not distorted.primaryFrame
    assert (undistorted.image.getWidth(), undistorted.image.getHeight()) == (64, 48)


def test_classes_cannot_be_made_and_are_read_only(modules, output):
    native, _ = modules
    mapping = native.mapping
    for cls in (mapping.MapperOutput, mapping.Map, mapping.KeyFrame, mapping.Mesh, mapping.FrameSet,
                mapping.Frame, mapping.PointCloud, mapping.VisualMarker):
        assert cls.__module__ == "orvanta.mapping"
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        output.finalMap = True
    import orvanta.mapping  # noqa: F401  (importable as a submodule of the package)


def test_signatures_name_native_types_of_classes_registered_later(modules):
    native, _ = modules
    mapping = native.mapping
    assert "-> orvanta::mapping::Map" in mapping.MapperOutput.map.fget.__doc__
    assert "-> orvanta::mapping::Mesh" in mapping.MapperOutput.mesh.fget.__doc__
    assert "orvanta::mapping::KeyFrame" in mapping.Map.keyFrames.fget.__doc__
    assert "orvanta::mapping::Frame" in mapping.FrameSet.getUndistortedFrame.__doc__
    assert "-> orvanta.Vector3d" in mapping.KeyFrame.angularVelocity.fget.__doc__
    assert "-> List[int]" in mapping.MapperOutput.updatedKeyFrames.fget.__doc__
    assert "numpy.ndarray[numpy.float32]" in mapping.PointCloud.getPositionData.__doc__
    assert "numpy.ndarray[numpy.uint32]" in mapping.Mesh.getFaceVertices.__doc__


def test_mapper_callback_receives_a_mapper_output(modules):
    native, testing = modules
    received = []
    sent = testing.makeMapperOutput(finalMap=True)
    testing.deliverMapperOutput(received.append, sent)
    (delivered,) = received
    assert isinstance(delivered, native.mapping.MapperOutput)
    assert delivered.finalMap is True
    assert list(delivered.map.keyFrames) == [2, 5, 9]
