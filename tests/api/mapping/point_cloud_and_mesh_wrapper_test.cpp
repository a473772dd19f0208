/*
 * Tests the read-only wrappers around point clouds and meshes: counts, raw data pointers,
 * bounds-checked access and OBJ export. Small clouds and meshes are built in memory, wrapped and
 * read back through the wrapper. Absent data must come back as a null pointer, and an index past
 * the end must throw std::out_of_range.
 */
#include "api/mapping/mesh_wrapper.h"
#include "api/mapping/point_cloud_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Other exception types pass through and fail the test; a call that throws nothing yields no text,
// so it cannot match an expected message.
std::string outOfRangeOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::out_of_range &e) {
        return e.what();
    }
    return "";
}

// Point i lies at (i, 2i, 3) with grey 10i, so point 2 is (2, 4, 3) with grey 20. Grey values stay
// distinct up to i = 25; at 26 the cast would wrap 260 to 4.
std::shared_ptr<util::PointCloud> cloudOf(int points, bool normals, bool grey) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < points; ++i) {
        cloud->positions.emplace_back(float(i), 2.0f * float(i), 3.0f);
        if (normals) cloud->normals.emplace_back(0.0f, 0.0f, 1.0f);
        if (grey) cloud->colors.addGray(std::uint8_t(10 * i));
    }
    return cloud;
}

TEST(PointCloudWrapper, WithoutNormalsAndColours) {
    const slam::PointCloudWrapper wrapper(cloudOf(3, false, false));
    EXPECT_EQ(wrapper.size(), 3u);
    EXPECT_FALSE(wrapper.empty());
    EXPECT_FALSE(wrapper.hasNormals());
    EXPECT_FALSE(wrapper.hasColors());
    EXPECT_EQ(wrapper.getNormalData(), nullptr);
    EXPECT_EQ(wrapper.getRGB24Data(), nullptr);
    EXPECT_EQ(wrapper.getPosition(2).y, 4.0f);
    // Positions are packed x, y, z, so float 7 is 3 * 2 + 1, the y of point 2.
    EXPECT_EQ(wrapper.getPositionData()[7], 4.0f);
    // The cloud has points but no normals, so even index 0 is out of range here.
    EXPECT_EQ(outOfRangeOf([&] { wrapper.getNormal(0); }), "invalid vector subscript");
    EXPECT_EQ(outOfRangeOf([&] { wrapper.getPosition(3); }), "invalid vector subscript");

    const slam::PointCloudWrapper none(cloudOf(0, false, false));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.getPositionData(), nullptr);
}

TEST(PointCloudWrapper, PackedColoursAreMadeOnceForAllThreads) {
    const slam::PointCloudWrapper wrapper(cloudOf(4, true, true));
    EXPECT_EQ(wrapper.getNormal(1).z, 1.0f);
    const std::uint8_t *fromOther = nullptr;
    // Both threads may be the first to ask. Equal pointers show that they share one buffer, and
    // `fromOther` is read only after the join.
    std::thread other([&] { fromOther = wrapper.getRGB24Data(); });
    const std::uint8_t *fromHere = wrapper.getRGB24Data();
    other.join();
    ASSERT_NE(fromHere, nullptr);
    EXPECT_EQ(fromHere, fromOther);
    EXPECT_EQ(wrapper.getRGB24Data(), fromHere);
    // Grey repeated in the three bytes.
    for (int i = 0; i < 4; ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(fromHere[3 * i + c], 10 * i);
    }
}

TEST(MeshWrapper, EmptyAndFilledMeshes) {
    // The process id keeps parallel runs apart. Leftovers are removed first, because the test
    // below expects the folder not to exist.
    const auto folder = std::filesystem::temp_directory_path() / ("orvanta-mesh-wrapper-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);

    const slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);
    EXPECT_EQ(empty.getNormalData(), nullptr);
    EXPECT_EQ(empty.getFaceNormals(), nullptr);
    empty.exportObj((folder / "empty.obj").string());
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->normals = {{0, 0, 1}};
    mesh->faceVertices = {{0, 1, 2}};
    // Face normals index into `normals` separately from the vertices: all three corners use normal
    // 0, which is why one normal is enough for three vertices.
    mesh->faceNormals = {{0, 0, 0}};
    const slam::MeshWrapper filled(mesh);
    EXPECT_EQ(filled.mesh(), mesh);
    EXPECT_EQ(filled.vertexCount(), 3u);
    EXPECT_EQ(filled.normalCount(), 1u);
    EXPECT_EQ(filled.faceCount(), 1u);
    EXPECT_EQ(filled.getFaceVertices()[2], 2u);
    const orvanta::mapping::Mesh::Triangle triangle = filled.getTriangle(0);
    EXPECT_EQ(triangle.positions[1].x, 1.0f);
    EXPECT_EQ(triangle.normals[2].z, 1.0f);
    EXPECT_THROW(filled.getTriangle(1), std::out_of_range);
    // The folder still does not exist here, so the export has to create it.
    filled.exportObj((folder / "mesh.obj").string());
    EXPECT_TRUE(std::filesystem::exists(folder / "mesh.obj"));
    std::filesystem::remove_all(folder);
}

} // namespace
