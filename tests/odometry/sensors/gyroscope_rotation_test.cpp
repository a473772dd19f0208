#include "odometry/sensors/gyroscope_rotation.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

Eigen::Matrix3d angleAxis(double angle, const Eigen::Vector3d &axis) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Feeds 200 Hz samples of a constant rate from `start` for `seconds`.
void turn(odometry::GyroscopeRotation &rotation, double start, double seconds, const Eigen::Vector3d &rate) {
    const int steps = static_cast<int>(seconds * 200 + 0.5);
    for (int k = 1; k <= steps; ++k) rotation.addSample(start + k / 200.0, rate);
}

TEST(GyroscopeRotation, ConstantRatesComposeInTheBodyFrame) {
    // 0.5 s at 1 rad/s about x, then 0.25 s at 2 rad/s about y (each about
    // the body's own axes): body-to-start = Rx(0.5) · Ry(0.5), not the
    // reverse order (1.7e-1 apart).
    auto rotation = odometry::GyroscopeRotation::build();
    EXPECT_FALSE(rotation->known());
    rotation->addSample(10.0, Eigen::Vector3d(5, 5, 5));
    rotation->restart();
    EXPECT_TRUE(rotation->known());
    turn(*rotation, 10.0, 0.5, Eigen::Vector3d(1, 0, 0));
    turn(*rotation, 10.5, 0.25, Eigen::Vector3d(0, 2, 0));
    const Eigen::Matrix3d expected =
        angleAxis(0.5, Eigen::Vector3d::UnitX()) * angleAxis(0.5, Eigen::Vector3d::UnitY());
    EXPECT_LT((rotation->rotation() - expected).norm(), 1e-9);

    // A vector fixed in the world, seen from the body: it turns backwards.
    const Eigen::Vector3d worldInStart(0.3, -0.2, 1.0);
    const Eigen::Vector3d inBody = rotation->rotation().transpose() * worldInStart;
    EXPECT_LT((inBody - expected.transpose() * worldInStart).norm(), 1e-9);
}

TEST(GyroscopeRotation, RestartStartsAtTheLatestSampleAndStaleSamplesAreDropped) {
    auto rotation = odometry::GyroscopeRotation::build();
    // Before any sample and after a single one, no interval has passed.
    EXPECT_LT((rotation->rotation() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    rotation->addSample(1.0, Eigen::Vector3d(0, 0, 3));
    EXPECT_LT((rotation->rotation() - Eigen::Matrix3d::Identity()).norm(), 1e-15);

    turn(*rotation, 1.0, 0.1, Eigen::Vector3d(0, 0, 3));
    rotation->restart();
    EXPECT_LT((rotation->rotation() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    // A repeated and an earlier time add nothing, whatever their reading.
    rotation->addSample(1.1, Eigen::Vector3d(100, 0, 0));
    rotation->addSample(1.05, Eigen::Vector3d(100, 0, 0));
    // The next sample's reading is held from the restart's sample.
    rotation->addSample(1.3, Eigen::Vector3d(0, 0, -1));
    EXPECT_LT((rotation->rotation() - angleAxis(-0.2, Eigen::Vector3d::UnitZ())).norm(), 1e-12);
}

} // namespace
