/*
 * Checks how a mesh assembles one triangle record from its separate lists, and how it is cleared.
 * Each face picks its normals, colours and texture coordinates through index triples of their own,
 * independent of the vertex indices. Absent attributes give defaults, whereas an index beyond a
 * list throws.
 */
#include "reconstruction/mesh/mesh.h"

#include <gtest/gtest.h>

namespace {

using reconstruction::Mesh;

// Lies in the plane z = 0 and is wound so that its face normal is +z. It has no optional
// attributes; the tests add what they need.
Mesh bareTriangle() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    mesh.faceVertices = {{0, 1, 2}};
    return mesh;
}

TEST(MeshRecord, BareMeshReadsZerosAndDefaults) {
    const Mesh::Triangle t = bareTriangle().getTriangle(0, true);
    EXPECT_EQ(t.positions[1], Eigen::Vector3f(2, 0, 0));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(t.normals[k], Eigen::Vector3f::Zero()) << "no normals, even flat";
        EXPECT_EQ(t.colors[k], Eigen::Vector3f::Zero());
        EXPECT_EQ(t.texCoords[k], Eigen::Vector2f::Zero());
    }
    EXPECT_EQ(t.score, 1.0f);
    // The field has three states: -1 when the mesh holds no flags, else 0 or 1 from the face's
    // flag.
    EXPECT_EQ(t.textured, -1);
}

TEST(MeshRecord, AttributesComeThroughTheirOwnIndices) {
    Mesh mesh = bareTriangle();
    mesh.normals = {{0, 0, 1}, {1, 0, 0}};
    // Corners 0 and 2 read normal 1 and corner 1 reads normal 0. Reading through the vertex
    // indices instead would give different values.
    mesh.faceNormals = {{1, 0, 1}};
    mesh.colors.addRgb(255, 0, 51);
    mesh.colors.addRgb(0, 255, 0);
    mesh.faceColors = {{1, 1, 0}};
    mesh.texCoords = {{0.25f, 0.5f}, {1, 1}};
    mesh.faceTexCoords = {{0, 1, 0}};
    mesh.faceScores = {0.5f};
    mesh.faceTextured = {false};
    const Mesh::Triangle t = mesh.getTriangle(0, false);
    EXPECT_EQ(t.normals[0], Eigen::Vector3f(1, 0, 0));
    EXPECT_EQ(t.normals[1], Eigen::Vector3f(0, 0, 1));
    EXPECT_EQ(t.colors[0], Eigen::Vector3f(0, 1, 0));
    // Bytes are scaled by 1/255, so 51 becomes 0.2, which has no exact float form; hence the
    // approximate comparison here only.
    EXPECT_TRUE(t.colors[2].isApprox(Eigen::Vector3f(1, 0, 0.2f)));
    EXPECT_EQ(t.texCoords[1], Eigen::Vector2f(1, 1));
    EXPECT_EQ(t.score, 0.5f);
    EXPECT_EQ(t.textured, 0);
    mesh.faceTextured = {true};
    // Flat normals replace the stored ones by the unit face normal.
    const Mesh::Triangle flat = mesh.getTriangle(0, true);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(flat.normals[k], Eigen::Vector3f(0, 0, 1));
    EXPECT_EQ(flat.textured, 1);
}

// The corners lie on one line, so their cross product is zero and has no direction. The result
// must be zero, neither NaN from the division nor the stored normal.
TEST(MeshRecord, DegenerateFaceHasAZeroFlatNormal) {
    Mesh mesh;
    mesh.vertices = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    mesh.normals = {{0, 0, 1}};
    mesh.faceVertices = {{0, 1, 2}};
    mesh.faceNormals = {{0, 0, 0}};
    const Mesh::Triangle t = mesh.getTriangle(0, true);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t.normals[k], Eigen::Vector3f::Zero());
}

TEST(MeshRecord, BadIndicesAreOutOfRange) {
    EXPECT_THROW(bareTriangle().getTriangle(1, false), std::out_of_range);
    Mesh badVertex = bareTriangle();
    badVertex.faceVertices = {{0, 1, 3}};
    EXPECT_THROW(badVertex.getTriangle(0, false), std::out_of_range);
    Mesh badColor = bareTriangle();
    badColor.faceColors = {{0, 0, 0}}; // no colours at all
    EXPECT_THROW(badColor.getTriangle(0, false), std::out_of_range);
    // An empty score list means the default of 1, but a list that has entries must reach the
    // requested face: one score for two faces fails at face 1.
    Mesh shortScores = bareTriangle();
    shortScores.faceVertices.push_back({0, 1, 2});
    shortScores.faceScores = {0.5f};
    EXPECT_THROW(shortScores.getTriangle(1, false), std::out_of_range);
}

// Every list gets an entry first, so that one left out of clear would show up below.
TEST(MeshRecord, ClearEmptiesEverythingAndKeepsStorage) {
    Mesh mesh = bareTriangle();
    mesh.normals = {{0, 0, 1}};
    mesh.faceNormals = {{0, 0, 0}};
    mesh.colors.addGray(7);
    mesh.faceColors = {{0, 0, 0}};
    mesh.texCoords = {{0, 0}};
    mesh.faceTexCoords = {{0, 0, 0}};
    mesh.faceScores = {1};
    mesh.faceTextured = {true};
    mesh.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // Taken before clear, since the point is that the vertex buffer is kept for refilling without
    // a new allocation.
    const std::size_t capacity = mesh.vertices.capacity();
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.vertices.empty() && mesh.normals.empty() && mesh.texCoords.empty() && mesh.colors.empty());
    EXPECT_TRUE(mesh.faceNormals.empty() && mesh.faceColors.empty() && mesh.faceTexCoords.empty());
    EXPECT_TRUE(mesh.faceScores.empty() && mesh.faceTextured.empty() && mesh.texture.empty());
    EXPECT_EQ(mesh.vertices.capacity(), capacity);
    // The colour list lost its kind: grey then RGB is fine again.
    mesh.colors.addRgb(1, 2, 3);
    EXPECT_EQ(mesh.colors.size(), 1u);
}

} // namespace
