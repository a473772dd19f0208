/*
 * Checks what Mesh::exportObj puts on disk: the OBJ text, the material file beside it and the PNG
 * texture. Small hand-built meshes go out to the scratch folder and come back as whole lines from
 * readLines, so number format and line order are compared exactly. A sphere taken from an octree
 * goes the longer way through readObj and is compared value by value. Two tests change state of
 * the whole process, the global locale and the working folder, and put it back after the export
 * and before they read the files.
 */
#include "obj_reader.h"
#include "scratch_folder.h"

#include "reconstruction/iso/analytic_fields.h"
#include "reconstruction/mesh/mesh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <locale>

namespace {

using mesh_test::readLines;
using mesh_test::ScratchFolder;
using reconstruction::Mesh;
using Lines = std::vector<std::string>;
using ObjExport = ScratchFolder;

// The last line holds the texture's file name, so this list fits only exports whose stem is mesh.
const Lines MATERIAL_LINES = {
    "newmtl texture 1", "Ka 1.000 1.000 1.000", "Kd 1.000000 1.000000 1.000000", "Tr 1.000000", "illum 1",
    "Ns 0.000000",      "map_Kd mesh.png"};

// Indices in a Mesh start at 0 and come out one higher. All three corners share normal 0, so the
// face reads 1//1 2//1 3//1.
Mesh exampleTriangle() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.normals = {{0, 0, 1}};
    mesh.faceVertices = {{0, 1, 2}};
    mesh.faceNormals = {{0, 0, 0}};
    return mesh;
}

// Two faces, the second one flagged for the texture.
Mesh texturedPair() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}};
    mesh.faceVertices = {{0, 1, 2}, {1, 3, 2}};
    // There are no normals, so a corner is written as v/t: face 1 pairs vertices 1, 3, 2 with
    // coordinates 1, 2, 0 and becomes 2/2 4/3 3/1.
    mesh.faceTexCoords = {{0, 1, 2}, {1, 2, 0}};
    mesh.faceTextured = {false, true};
    mesh.texture = cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 255));
    return mesh;
}

TEST_F(ObjExport, UntexturedTriangle) {
    exampleTriangle().exportObj(path("mesh.obj"));
    EXPECT_EQ(readLines(path("mesh.obj")), (Lines{"v 0 0 0", "v 1 0 0", "v 0 1 0", "vn 0 0 1", "f 1//1 2//1 3//1"}));
    EXPECT_FALSE(std::filesystem::exists(path("mesh.mtl")));
    EXPECT_FALSE(std::filesystem::exists(path("mesh.png")));
}

TEST_F(ObjExport, CornerGroupsFollowTheAttributesPresent) {
    struct Case {
        bool tex, normals;
        std::string face;
    };
    for (const Case &c : {Case{true, true, "f 1/2/1 2/1/1 3/1/1"}, Case{true, false, "f 1/2 2/1 3/1"},
                          Case{false, true, "f 1//1 2//1 3//1"}, Case{false, false, "f 1 2 3"}}) {
        Mesh mesh = exampleTriangle();
        // Coordinates and normals stay in the mesh in each case; the per-face index lists decide
        // the form of the corner groups. Indices 1, 0, 0 become 2, 1, 1, which gives 1/2/1 2/1/1
        // 3/1/1.
        mesh.texCoords = {{0, 0}, {1, 1}};
        if (c.tex) mesh.faceTexCoords = {{1, 0, 0}};
        if (!c.normals) mesh.faceNormals.clear();
        mesh.exportObj(path("m.obj"));
        EXPECT_EQ(readLines(path("m.obj")).back(), c.face);
    }
}

TEST_F(ObjExport, NumbersUseSixDigitsOrEightWithATexture) {
    Mesh mesh;
    mesh.vertices = {{0.123456789f, 2.0f, 1e-7f}};
    mesh.exportObj(path("plain.obj"));
    EXPECT_EQ(readLines(path("plain.obj")), (Lines{"v 0.123457 2 1e-07"}));
    // A texture of a single grey pixel is enough to raise the precision: the same value now reads
    // 0.12345679 instead of 0.123457. With no faces the usemtl line simply ends the file.
    mesh.texture = cv::Mat(1, 1, CV_8UC1, cv::Scalar(0));
    mesh.exportObj(path("mesh.obj"));
    EXPECT_EQ(readLines(path("mesh.obj")), (Lines{"mtllib mesh.mtl", "v 0.12345679 2 1e-07", "usemtl texture 1"}));
}

TEST_F(ObjExport, DecimalPointStaysADotUnderAnotherGlobalLocale) {
    // With this facet a stream would print 0.5 as 0,5, then 12345 as 12.345 and the index 1500 as
    // 1.500.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
        char do_thousands_sep() const override { return '.'; }
    };
    // New streams copy the global locale when they are built, so the swap has to come before the
    // export. The locale owns the facet and deletes it, so new needs no matching delete.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    Mesh mesh;
    mesh.vertices = {{0.5f, 12345.f, 2.0f}};
    mesh.faceVertices = {{0, 0, 0}};
    // Brings the list to 1501 vertices, so that 1500 is the last valid index and the written
    // indices pass 999, where digit grouping would show.
    for (int i = 0; i < 1500; ++i) mesh.vertices.push_back({1, 1, 1});
    mesh.faceVertices.push_back({1499, 1500, 0});
    mesh.exportObj(path("m.obj"));
    std::locale::global(previous);
    const Lines lines = readLines(path("m.obj"));
    EXPECT_EQ(lines.front(), "v 0.5 12345 2");
    EXPECT_EQ(lines.back(), "f 1500 1501 1");
}

TEST_F(ObjExport, TexturedFacesFollowTheMaterialLine) {
    // Neither out nor out/a exists yet; the export has to create both.
    texturedPair().exportObj(path("out/a/mesh.obj"));
    EXPECT_TRUE(std::filesystem::is_directory(path("out/a")));
    EXPECT_EQ(readLines(path("out/a/mesh.obj")),
              (Lines{"mtllib mesh.mtl", "v 0 0 0", "v 1 0 0", "v 0 1 0", "v 1 1 0", "vt 0 0", "vt 1 0", "vt 0 1",
                     "f 1/1 2/2 3/3", "usemtl texture 1", "f 2/2 4/3 3/1"}));
    EXPECT_EQ(readLines(path("out/a/mesh.mtl")), MATERIAL_LINES);
    EXPECT_TRUE(std::filesystem::exists(path("out/a/mesh.png")));

    Mesh allTextured = texturedPair();
    allTextured.faceTextured = {true, true};
    allTextured.exportObj(path("all.obj"));
    const Lines lines = readLines(path("all.obj"));
    const auto material = std::find(lines.begin(), lines.end(), "usemtl texture 1");
    // A fatal check, because both counts below use this position as one end of their range.
    ASSERT_NE(material, lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), material, [](const std::string &l) { return l[0] == 'f'; }), 0);
    EXPECT_EQ(std::count_if(material, lines.end(), [](const std::string &l) { return l[0] == 'f'; }), 2);
}

TEST_F(ObjExport, EmptyTexturedMeshStillWritesItsSideFiles) {
    Mesh mesh;
    // No vertices and no faces: the texture alone decides that the material and the image are
    // written.
    mesh.texture = cv::Mat(1, 1, CV_8UC3, cv::Scalar(0));
    mesh.exportObj(path("mesh.obj"));
    EXPECT_EQ(readLines(path("mesh.obj")), (Lines{"mtllib mesh.mtl", "usemtl texture 1"}));
    EXPECT_TRUE(std::filesystem::exists(path("mesh.png")));
}

TEST_F(ObjExport, SideFilesTakeTheStemOfTheFileName) {
    struct Case {
        std::string obj, material, texture;
    };
    // Only the last extension is replaced, and a name without one just gains it. In .obj the whole
    // name counts as the extension, unlike in std::filesystem, where replace_extension would give
    // .obj.mtl.
    for (const Case &c : {Case{"out/mesh", "out/mesh.mtl", "out/mesh.png"},
                          Case{"out/mesh.part.obj", "out/mesh.part.mtl", "out/mesh.part.png"},
                          Case{"dot/.obj", "dot/.mtl", "dot/.png"}}) {
        texturedPair().exportObj(path(c.obj));
        EXPECT_TRUE(std::filesystem::exists(path(c.obj))) << c.obj;
        EXPECT_TRUE(std::filesystem::exists(path(c.material))) << c.obj;
        EXPECT_TRUE(std::filesystem::exists(path(c.texture))) << c.obj;
    }
    EXPECT_EQ(readLines(path("out/mesh.part.mtl")).back(), "map_Kd mesh.part.png");
}

TEST_F(ObjExport, BareFileNameIsWrittenInTheWorkingFolder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // EXPECT_NO_THROW catches an exception and carries on, so the working folder is restored even
    // when the export fails.
    EXPECT_NO_THROW(texturedPair().exportObj("bare.obj"));
    std::filesystem::current_path(previous);
    EXPECT_EQ(readLines(path("bare.obj")).front(), "mtllib bare.mtl");
    EXPECT_TRUE(std::filesystem::exists(path("bare.mtl")));
    EXPECT_TRUE(std::filesystem::exists(path("bare.png")));
}

// Turns the outcome into text that can be compared. The fallback matches no expected message, so a
// missing exception fails the test too. A filesystem_error is also a runtime_error and would show
// up here with the wrong text; an out_of_range is a logic_error and passes through.
std::string exportError(const Mesh &mesh, const std::string &where) {
    try {
        mesh.exportObj(where);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "<no error>";
}

TEST_F(ObjExport, UnwritablePlacesAreErrors) {
    // A file where a folder should be.
    std::ofstream(path("file")) << "x";
    EXPECT_EQ(exportError(exampleTriangle(), path("file/sub/mesh.obj")),
              "Orvanta error: Could not create directory: " + path("file/sub/"));
    // A folder where the file should be.
    std::filesystem::create_directories(path("taken.obj"));
    EXPECT_EQ(exportError(exampleTriangle(), path("taken.obj")), "Orvanta error: Could not write " + path("taken.obj"));
    std::filesystem::create_directories(path("t/mesh.mtl"));
    // The OBJ path is free here and only the material's is blocked, so the error must name the
    // material file.
    EXPECT_EQ(exportError(texturedPair(), path("t/mesh.obj")), "Orvanta error: Could not write " + path("t/mesh.mtl"));
    // A device that takes no data: opening succeeds, writing fails.
    if (std::filesystem::exists("/dev/full")) {
        // So little text fits in the stream's buffer, and the failure shows only once it is
        // flushed; a check made right after opening would miss it.
        EXPECT_EQ(exportError(exampleTriangle(), "/dev/full"), "Orvanta error: Could not write /dev/full");
    }
}

TEST_F(ObjExport, ShortPerFaceArraysAreErrorsNotReadsPastTheEnd) {
    Mesh mesh = exampleTriangle();
    // Two faces now stand against one entry in faceNormals. An empty list means that the attribute
    // is absent, but a shorter one is an error.
    mesh.faceVertices.push_back({0, 1, 2});
    EXPECT_THROW(mesh.exportObj(path("m.obj")), std::out_of_range);
}

// The sphere of the extraction tests as a textured mesh.
Mesh exportedSphere() {
    using Octree = isoOctree::Octree<float>;
    iso_test::FieldTraverser traverser(
        {{0, 0, 0}, 3.0f, 4},
        [](const Octree::Vec3 &p) {
            return iso_test::sphereDistance(p, {0.01f, 0, 0}, 1.0);
        },
        iso_test::nearSurfaceRule([](const Octree::CellInfo &) { return 4; }));
    Octree::Surface surface;
    traverser.extractSurface(surface);
    Mesh mesh;
    for (const auto &v : surface.vertices) {
        // One normal and one coordinate pair go in with each vertex, so one index serves all three
        // lists. The range -1 to 1 maps to 0 to 1: x = -0.5 gives 0.25.
        mesh.vertices.emplace_back(v[0], v[1], v[2]);
        mesh.normals.push_back(mesh.vertices.back().normalized());
        mesh.texCoords.emplace_back(0.5f + 0.5f * v[0], 0.5f + 0.5f * v[1]);
    }
    for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
        const auto &t = surface.triangles[i];
        const Mesh::Face face{std::uint32_t(t[0]), std::uint32_t(t[1]), std::uint32_t(t[2])};
        mesh.faceVertices.push_back(face);
        mesh.faceNormals.push_back(face);
        mesh.faceTexCoords.push_back(face);
        // Leaves out faces 0, 3, 6 and so on. The two groups are interleaved in the mesh, so the
        // export has to separate them.
        mesh.faceTextured.push_back(i % 3 != 0);
    }
    mesh.texture = cv::Mat(16, 32, CV_8UC3, cv::Scalar(40, 120, 200));
    return mesh;
}

TEST_F(ObjExport, SphereReadsBackThroughAnIndependentParser) {
    const Mesh mesh = exportedSphere();
    ASSERT_GT(mesh.faceVertices.size(), 100u);
    // The Python check of an external reader takes its copy from here.
    const char *external = std::getenv("ORVANTA_MESH_EXPORT_DIR");
    // The file name is the same in both folders, so the material library check holds either way.
    // With the variable set, the files lie outside the scratch folder and this test does not
    // remove them.
    const std::string where = external ? std::string(external) + "/sphere.obj" : path("sphere.obj");
    mesh.exportObj(where);
    const mesh_test::ObjFile obj = mesh_test::readObj(where);
    EXPECT_EQ(obj.materialLibrary, "sphere.mtl");
    // Fatal, since the loops below index the parsed lists with the mesh's own sizes.
    ASSERT_EQ(obj.vertices.size(), mesh.vertices.size());
    ASSERT_EQ(obj.normals.size(), mesh.normals.size());
    ASSERT_EQ(obj.texCoords.size(), mesh.texCoords.size());
    // Eight significant digits: within one unit of the eighth digit.
    const auto same = [](double read, float value) {
        // Rounding to eight digits moves a value by at most half a unit, in the worst case, just
        // above a power of ten, 5e-8 of it. A zero gets no tolerance and must read back as exactly
        // 0.
        return std::abs(read - double(value)) <= 1e-7 * std::abs(double(value));
    };
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_TRUE(same(obj.vertices[i][std::size_t(a)], mesh.vertices[i][a])) << i;
            EXPECT_TRUE(same(obj.normals[i][std::size_t(a)], mesh.normals[i][a])) << i;
        }
        for (int a = 0; a < 2; ++a) EXPECT_TRUE(same(obj.texCoords[i][std::size_t(a)], mesh.texCoords[i][a])) << i;
    }
    // Faces come out untextured first, then textured, each group in order.
    std::vector<std::size_t> order;
    for (int textured = 0; textured < 2; ++textured) {
        for (std::size_t i = 0; i < mesh.faceVertices.size(); ++i) {
            // With six faces, of which 0 and 3 are untextured, order becomes 0, 3, 1, 2, 4, 5.
            if (int(mesh.faceTextured[i]) == textured) order.push_back(i);
        }
    }
    ASSERT_EQ(obj.faces.size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Mesh::Face &face = mesh.faceVertices[order[k]];
        for (int c = 0; c < 3; ++c) {
            // The sphere uses the same face for all three index lists, hence one expected value
            // for v, t and n.
            EXPECT_EQ(obj.faces[k][std::size_t(c)].v, long(face[c]) + 1);
            EXPECT_EQ(obj.faces[k][std::size_t(c)].t, long(face[c]) + 1);
            EXPECT_EQ(obj.faces[k][std::size_t(c)].n, long(face[c]) + 1);
        }
        EXPECT_EQ(obj.materialOfFace[k], mesh.faceTextured[order[k]] ? "texture 1" : "");
    }
}

} // namespace
