/*
 * Checks how an observation's depth and its first measurement become a point in map coordinates. A
 * shared scene supplies one camera with known pinhole values and computes the expected point by
 * its own arithmetic. One test compares positions, and the other steps through the inputs that
 * give no point, by a false return or by an exception.
 */
#include "slam/map/map.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct DepthScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    util::SE3d keyFramePose = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(1, -2, 0.5), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())));
    // Maps key frame coordinates to camera coordinates, which is why the expected values apply its
    // inverse before the key frame pose.
    util::SE3d cameraPose = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.1, 0, -0.05), Eigen::Quaterniond(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitY())));

    DepthScene() {
        slam::Camera &camera = map->addCamera(4);
        camera.pose = cameraPose;
        const double pinhole[4] = {100, 120, 50, 40}; // fx, fy, cx, cy
        camera.model = slam::Camera::Model::create(1, pinhole, 4);
    }

    // Independently of the code under test: the pixel's ray of the pinhole
    // above, scaled to unit length and carried into the map.
    Eigen::Vector3d expected(float x, float y, double depth) const {
        // Depth counts along the unit ray, not along the optical axis: pixel (70, 10) gives (0.2,
        // -0.25, 1) of length 1.05, so depth 2.5 ends at z = 2.5 / 1.05, about 2.38.
        const Eigen::Vector3d ray = Eigen::Vector3d((x - 50) / 100.0, (y - 40) / 120.0, 1).normalized();
        return keyFramePose * (cameraPose.inverse() * (depth * ray));
    }
};

TEST(ObservationWorldPoint, DepthAlongTheFirstMeasurementsRay) {
    DepthScene scene;
    slam::Observation observation;
    observation.depth = 2.5f;
    observation.measurements.push_back({4, 70.0f, 10.0f});
    // Only the first measurement counts: this one names no camera of the map.
    observation.measurements.push_back({9, 0.0f, 0.0f});

    double position[3] = {};
    ASSERT_TRUE(observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position));
    const Eigen::Vector3d expected = scene.expected(70, 10, 2.5);
    EXPECT_NEAR((Eigen::Vector3d(position[0], position[1], position[2]) - expected).norm(), 0, 1e-6);

    // Zero is still a valid depth; the default of -1 is what yields no point.
    observation.depth = 0; // the camera centre
    ASSERT_TRUE(observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position));
    const Eigen::Vector3d centre = scene.keyFramePose * (scene.cameraPose.inverse() * Eigen::Vector3d::Zero());
    EXPECT_NEAR((Eigen::Vector3d(position[0], position[1], position[2]) - centre).norm(), 0, 1e-12);
}

TEST(ObservationWorldPoint, NoDepthNoPointAndBrokenInputsThrow) {
    DepthScene scene;
    // Recognisable values, so that a write on a failing call would show.
    double position[3] = {7, 8, 9};
    slam::Observation observation; // depth -1
    observation.measurements.push_back({4, 70.0f, 10.0f});
    EXPECT_FALSE(observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position));
    EXPECT_EQ(position[0], 7);

    observation.depth = 1;
    observation.measurements.clear();
    EXPECT_EQ(errorOf([&] { observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position); }),
              "Orvanta error: x:16");
    // Camera 5 is not in the map yet, so its lookup throws; once added below, the same measurement
    // returns false instead.
    observation.measurements.push_back({5, 70.0f, 10.0f});
    EXPECT_EQ(messageOf<std::out_of_range>(
                  [&] { observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position); }),
              "invalid map<K, T> key");
    // A camera without a model forms no ray.
    scene.map->addCamera(5);
    EXPECT_FALSE(observation.worldPointFromDepth(scene.keyFramePose, *scene.map, position));
    EXPECT_EQ(position[2], 9);
}

} // namespace
