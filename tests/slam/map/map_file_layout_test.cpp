// The file layout byte by byte, against bytes assembled by hand, so that a
// layout fault cannot hide behind a round trip through the same code.

#include "map_file_fixtures.h"

#include <gtest/gtest.h>

namespace {

using map_file_test::Bytes;

TEST(MapFileLayout, EmptyMapIsVersionDescriptorSizeAndFourZeroCounts) {
    auto map = slam::Map::build();
    const std::string bytes = map_file_test::saveToBytes(*map);
    Bytes expected;
    expected.version().i32(0).i32(0).i32(0).i32(0).i32(0);
    EXPECT_EQ(bytes.size(), 48u);
    EXPECT_EQ(bytes, expected.text);

    auto loaded = slam::Map::build();
    loaded->addMapPoint(3);
    EXPECT_TRUE(map_file_test::loadFromBytes(*loaded, bytes));
    EXPECT_TRUE(map_file_test::isEmpty(*loaded));
}

TEST(MapFileLayout, TinyMapMatchesTheExpectedBytes) {
    // Identity and half-turn rotations: every matrix entry is exact.
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(0);
    const double pinhole[4] = {500, 510, 320, 240};
    camera.model = slam::Camera::Model::create(1, pinhole, 4);
    slam::MapPoint &point = map->addMapPoint(5);
    point.position = {0.5, -1, 2};
    slam::DescriptorObservationBase keyPoint;
    keyPoint.values = {0.f, 0.f, 1.f, 9.f, -1.f}; // the fourth field is not stored
    const std::uint8_t descriptor[4] = {1, 2, 3, 4};
    map->addDescriptorObservation(5, keyPoint, descriptor, 4);
    slam::KeyFrame &keyFrame = map->addKeyFrame(7);
    keyFrame.time = 1.5;
    keyFrame.pose = map_file_test::poseOf({1, 2, 3}, Eigen::Quaterniond(0, 0, 0, 1)); // half-turn about z
    keyFrame.odometryPose = map_file_test::poseOf({0, 0, 0}, Eigen::Quaterniond(0, 1, 0, 0)); // about x
    slam::Observation &observation = map->addObservation(7, 5);
    observation.depth = 2.0f;
    observation.useDepth = true;
    observation.measurements.push_back({0, 10.5f, 20.25f});

    Bytes expected;
    expected.i32(6);
    for (char c : std::string("1.53.1")) expected.i32(c);
    expected.i32(4).i32(1).i32(1).u8(1).u8(2).u8(3).u8(4); // descriptor table
    expected.i32(1).i32(5).f64(0.5).f64(-1).f64(2); // map points
    expected.i32(1).i32(1).f32(0).f32(0).f32(1).f32(-1);
    expected.i32(1).i32(0).identityPose().i32(1).i32(4).f64(500).f64(510).f64(320).f64(240); // cameras
    expected.i32(1).i32(7).f64(1.5); // key frames
    expected.pose(Eigen::Vector3d(-1, -1, 1).asDiagonal(), Eigen::Vector3d(1, 2, 3));
    expected.pose(Eigen::Vector3d(1, -1, -1).asDiagonal(), Eigen::Vector3d::Zero());
    expected.i32(0).i32(0); // no previous key frame, no link
    expected.i32(1).f32(2.0f).u8(1).i32(5).i32(1).i32(0).f32(10.5f).f32(20.25f); // observations
    expected.i32(0); // loop closures
    expected.i32(0).i32(0).i32(0); // point cloud
    expected.u8(0).u8(0).u8(0).u8(0); // priors of kinds 1, 3, 2, 4

    const std::string bytes = map_file_test::saveToBytes(*map);
    ASSERT_EQ(bytes.size(), expected.text.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(expected.text[i])) << "byte " << i;
}

} // namespace
