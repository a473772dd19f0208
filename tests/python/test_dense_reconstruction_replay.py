"""Dense reconstruction on a replayed recording with depth: the synthetic room walked through,
replayed in Python with SLAM and the `dense-reconstruction` parameter set, untextured and textured,
once with a depth camera (the generator's depth images beside the first camera's, aligned) and once
with stereo cameras. The mesh exported at `meshSavePath` lies on the room's walls, floor and
ceiling, and the mapper callback receives the meshes as `orvanta.mapping.Mesh`.

With the depth camera the mesh is held within 0.4 minimum half cells (RMS) of the planes. Stereo
depth at 2.5 to 3 m from an 8 cm baseline is good only to a few centimetres, and so is its mesh.
Triangles of score 0 are dropped: those facing away from the cameras and those reaching into space
no sample saw (the shell behind the walls that the behind-surface samples leave, and the rim that
joins it to the seen surface)."""

import json
import os
import shutil

import numpy as np
import pytest

from conftest import BUILD, synthetic_recording
from python_module_support import import_native
from synthetic import evaluate, scene

# 1.5 s of walking from the first frame on: three or four key frames, a few seconds to replay. The
# test run renders this recording for the SLAM tests (tests/CMakeLists.txt, stereo-walk-depth);
# it is read from there when it exists.
RECORDING = ("--scenario", "walk", "--seconds", "1.5", "--still-seconds", "0", "--ramp-seconds", "0.3", "--stereo",
             "--video", "png", "--depth", "--groundtruth-lines", "--supersample", "1", "--jobs", "1")
RENDERED_FOR_THE_SLAM_TESTS = BUILD / "tests" / "synthetic-recordings" / "stereo-walk-depth"
# The minimum half cell of the parameter set (the default).
H = 0.05


def recording():
    if (RENDERED_FOR_THE_SLAM_TESTS / "groundtruth.jsonl").exists():
        return RENDERED_FOR_THE_SLAM_TESTS
    return synthetic_recording(*RECORDING)


def as_depth_camera(folder, target):
    """The recording with its second camera replaced by the generator's depth images of the first
    (z-depth in millimetres, aligned with it): an RGB-D recording of the same walk."""
    target.mkdir()
    for name in ("calibration.json", "groundtruth.jsonl"):
        shutil.copy(folder / name, target / name)
    for source, name in ((folder / "frames1", "frames1"), (folder / "depth", "frames2")):
        try:
            os.symlink(source, target / name, target_is_directory=True)
        except OSError:
            shutil.copytree(source, target / name)
    with open(folder / "data.jsonl", encoding="utf-8") as lines, open(target / "data.jsonl", "w",
                                                                         encoding="utf-8") as out:
        for line in lines:
            value = json.loads(line)
            if "frames" in value:
                first, second = value["frames"]
                value["frames"] = [first, {"cameraInd": 1, "number": second["number"], "width": first["width"],
                                           "height": first["height"], "colorFormat": "gray16",
                                           "depthScale": 0.001, "aligned": True}]
            out.write(json.dumps(value) + "\n")
    return target


def read_obj_vertices(path):
    return np.array([[float(v) for v in line.split()[1:4]] for line in path.read_text().splitlines()
                     if line.startswith("v ")]).reshape(-1, 3)


def plane_offsets(points):
    """Signed offset of each point from the nearest of the room's six planes, and that plane's
    axis."""
    low, high, _ = scene.SCENES["room"]
    offsets = np.concatenate([points - np.array(low), points - np.array(high)], axis=1)
    nearest = np.argmin(np.abs(offsets), axis=1)
    return offsets[np.arange(len(points)), nearest], nearest % 3


def rotation(vector):
    angle = np.linalg.norm(vector)
    if angle < 1e-12:
        return np.eye(3)
    k = vector / angle
    cross = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    return np.eye(3) + np.sin(angle) * cross + (1.0 - np.cos(angle)) * cross @ cross


def fit_to_room(points, iterations=10):
    """The points moved rigidly onto the room's planes (point-to-plane, each point to its nearest
    plane): what is left is the mesh's own error, not the odometry's drift."""
    for _ in range(iterations):
        offsets, axes = plane_offsets(points)
        normals = np.eye(3)[axes]
        step = np.linalg.lstsq(np.concatenate([np.cross(points, normals), normals], axis=1), -offsets, rcond=None)[0]
        points = points @ rotation(step[:3]).T + step[3:]
    return points


def replay(recording, configuration, on_mesh):
    native, _ = import_native()
    positions = []

    def mapper(output):
        if output.mesh is not None:
            on_mesh(native, output.mesh)

    session = native.Replay(str(recording), mapperCallback=mapper, configuration=configuration)
    session.setOutputCallback(lambda out: positions.append(
        (out.pose.time, [out.pose.position.x, out.pose.position.y, out.pose.position.z])))
    # Slower than recorded time, so that the first meshes are built while the walk goes on (as
    # fast as possible, or even in recorded time on a machine loaded by the whole test run, the
    # replay may end before the first build has published).
    session.setPlaybackSpeed(0.4)
    session.runReplay()
    session.close()
    return positions


# RMS measured with the depth camera 0.24 h (untextured) and 0.20 h (textured); with stereo 0.31 h and
# 0.29 h (0.69 h when the stereo depth left the lens distortion in).
@pytest.mark.parametrize("texture", [False, True], ids=["untextured", "textured"])
@pytest.mark.parametrize("cameras, bound", [("depth", 0.4), ("stereo", 0.5)], ids=["depth", "stereo"])
def test_a_replay_meshes_the_room_and_hands_the_meshes_to_python(tmp_path, texture, cameras, bound):
    folder = recording()
    replayed = as_depth_camera(folder, tmp_path / "rgbd") if cameras == "depth" else folder
    obj = tmp_path / "mesh" / "room.obj"
    # Depth point clouds for the key frames, coloured from their images (the texture's sources are
    # found through the colours).
    configuration = {"parameterSets": ["dense-reconstruction"], "useSlam": True, "depthPointCloud": True,
                     "depthPointCloudColoringEnabled": True, "meshSavePath": str(obj),
                     "reconstructionTexture": texture, "reconstructionMinWeight": 0.0,
                     # 4 × 4 tiles of 640 × 400: the texture stays small.
                     "reconstructionTextureSize": 2600}
    delivered = []

    def on_mesh(native, mesh):
        assert isinstance(mesh, native.mapping.Mesh)
        vertices, faces = mesh.getPositionData(), mesh.getFaceVertices()
        assert vertices.shape == (mesh.vertexCount(), 3) and vertices.dtype == np.float32
        assert faces.shape == (mesh.faceCount(), 3)
        assert mesh.getNormalData().shape == (mesh.normalCount(), 3)
        assert mesh.getFaceNormals().shape == (mesh.faceCount(), 3)
        if mesh.faceCount():
            assert faces.max() < mesh.vertexCount()
            assert mesh.getFaceNormals().max() < mesh.normalCount()
        delivered.append(mesh.faceCount())

    positions = replay(replayed, configuration, on_mesh)
    assert any(delivered), "the mapper callback saw a mesh with faces"

    lines = obj.read_text().splitlines()
    assert ("mtllib room.mtl" in lines) == texture
    assert ("usemtl texture 1" in lines) == texture
    assert (obj.parent / "room.png").exists() == texture
    vertices = read_obj_vertices(obj)
    assert len(vertices) > 500

    # The mesh is in the outputs' frame: placed in the room's by the outputs against the ground
    # truth (gravity is shared, so heading and position are what is left), then fitted onto the
    # room's planes.
    estimate = evaluate.Poses(np.array([t for t, _ in positions]), np.array([p for _, p in positions]),
                              np.tile([0.0, 0.0, 0.0, 1.0], (len(positions), 1)))
    matched, truth = evaluate.associate(estimate, evaluate.read_ground_truth(str(folder)))
    alignment = evaluate.align(matched.position, truth.position, "4dof")
    # The depth camera's odometry keeps up with the stereo cameras' (about 3 and 4 cm RMS): its depth
    # reaches the tracker, in metres, at the colour image's time.
    drift = np.linalg.norm(alignment.apply(matched.position) - truth.position, axis=1)
    assert np.sqrt(np.mean(drift ** 2)) <= 0.08
    used = np.unique([int(c.split("/")[0]) - 1 for line in lines if line.startswith("f ")
                      for c in line.split()[1:]])
    assert len(used) > 500
    offsets, _ = plane_offsets(fit_to_room(alignment.apply(vertices[used])))
    rms = float(np.sqrt(np.mean(offsets ** 2)))
    print(f"{cameras}, {'textured' if texture else 'untextured'}: {len(used)} vertices, RMS {rms / H:.3f} h from "
          f"the room's planes, 95th percentile {np.percentile(np.abs(offsets), 95) / H:.3f} h")
    assert rms <= bound * H
