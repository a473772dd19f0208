"""Exported meshes open in a standard importer: Open3D's reader finds the
vertices, the triangles and the texture named by the material file."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "tests" / "orvanta_reconstruction_mesh_tests"


def exported_sphere(folder):
    """Has the C++ export test write its textured sphere into `folder`."""
    if not PROGRAM.exists():
        pytest.skip(f"the mesh test program is not built in {PROGRAM.parent}")
    result = subprocess.run(
        [str(PROGRAM), "--gtest_filter=ObjExport.SphereReadsBackThroughAnIndependentParser"],
        env={**os.environ, "ORVANTA_MESH_EXPORT_DIR": str(folder)},
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return folder / "sphere.obj"


def test_open3d_reads_the_textured_sphere(tmp_path):
    o3d = pytest.importorskip("open3d", reason="python3-open3d is not installed")
    import numpy as np

    path = exported_sphere(tmp_path)
    lines = path.read_text().splitlines()
    vertex_count = sum(1 for line in lines if line.startswith("v "))
    face_count = sum(1 for line in lines if line.startswith("f "))
    assert face_count > 100

    # The plain reader keeps the file's vertices (its post-processing would
    # split them per corner).
    mesh = o3d.io.read_triangle_mesh(str(path))
    assert len(mesh.vertices) == vertex_count
    assert len(mesh.triangles) == face_count
    assert mesh.has_triangle_uvs()
    textures = [t for t in mesh.textures if not t.is_empty()]
    assert len(textures) == 1, "the texture named by map_Kd was not found"
    texture = np.asarray(textures[0])
    assert texture.shape == (16, 32, 3)
    # Written as blue 40, green 120, red 200; the PNG holds it as RGB.
    assert tuple(texture[0, 0]) == (200, 120, 40)

    # The material as the reader understands it: lit, opaque, textured ("Tr"
    # is not taken as transparency).
    model = o3d.io.read_triangle_model(str(path))
    assert len(model.materials) >= 1
    material = model.materials[-1]
    assert material.albedo_img is not None
    assert tuple(material.base_color) == (1.0, 1.0, 1.0, 1.0)
