// A mono window's marginal prior is all it keeps of the key frames it let
// go. Fed by the IMU factor and the older prior alone, it says next to
// nothing about the successor's velocity, tilt or accelerometer bias (a
// camera without a baseline tells them only through the motion between its
// views); with nothing holding them, the more iterations the window's
// adjustment runs, the further its scale and tilt wander from its warm
// start. The leaving key frame's map points carry that motion into the
// prior.

#include "../imu/imu_motion.h"
#include "aft/window/sync_vio_settings.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace {

using namespace stereo_window;

// A six-key-frame mono window over the circle walk on exact readings and
// tracks, culled as a window without SLAM culls it, adjusted after each key
// frame with `iterations` solver iterations.
struct MonoWindow {
    MonoWindow(bool mapPointsInPrior, std::uint32_t iterations)
        : parameters(withPrior(mapPointsInPrior, iterations)), window(parameters) {
        culling = aft::VioMapCulling::build(parameters, nullptr, windowOnlyRemovalMethods());
    }

    static odometry::Parameters withPrior(bool mapPointsInPrior, std::uint32_t iterations) {
        odometry::Parameters p = marginalisingWindowParameters();
        p.slam.marginalPriorMapPoints = mapPointsInPrior;
        p.slam.vioOptimizerIterations = iterations;
        return p;
    }

    void run(int keyFrames) {
        makeKeyFrames(window, rig, motion, points, keyFrames, [&] { window.cullAndAdjust(*culling); });
    }

    odometry::Parameters parameters;
    StereoWindowRun window;
    std::unique_ptr<aft::VioMapCulling> culling;
    StereoRig rig{0.0, Eigen::Matrix4d::Identity(), 1};
    const imu_motion::CircleMotion motion;
    const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 300);
};

// Standard deviations the prior gives its key frame's tilt (two axes, rad),
// velocity and accelerometer bias, with the key frame's position and heading
// held: nothing the window sees tells those, and the window's adjustment
// holds them itself.
struct PriorSpread {
    Eigen::Vector2d tilt;
    Eigen::Vector3d velocity, accelerometerBias;
};

PriorSpread priorSpread(const slam::Map &map) {
    const solver::MarginalPrior &prior = map.densePrior();
    EXPECT_EQ(prior.form, 1);
    EXPECT_EQ(prior.matrix.cols(), 15);
    const Eigen::MatrixXd information = prior.matrix.transpose() * prior.matrix;
    // Tangent order: position, orientation (body frame), velocity, gyroscope
    // bias, accelerometer bias. The held heading is the turn about the world
    // vertical, seen in the body frame.
    const Eigen::Quaterniond q(prior.linearizationPoint.segment<4>(3));
    const Eigen::Vector3d up = q.conjugate() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d a = up.unitOrthogonal(), b = up.cross(a);
    Eigen::MatrixXd basis = Eigen::MatrixXd::Zero(15, 11);
    basis.block<3, 1>(3, 0) = a;
    basis.block<3, 1>(3, 1) = b;
    basis.block<9, 9>(6, 2).setIdentity();
    const Eigen::MatrixXd held = basis.transpose() * information * basis;
    const Eigen::MatrixXd covariance = held.ldlt().solve(Eigen::MatrixXd::Identity(11, 11));
    const Eigen::VectorXd sigma = covariance.diagonal().cwiseAbs().cwiseSqrt();
    return {sigma.head<2>(), sigma.segment<3>(2), sigma.tail<3>()};
}

TEST(MonoWindowPrior, TheLeavingKeyFramesViewHoldsVelocityTiltAndBias) {
    MonoWindow run(true, 1);
    run.run(24);
    const slam::Map &map = *run.window.map;
    ASSERT_TRUE(map.hasDensePrior());
    const PriorSpread spread = priorSpread(map);
    // Without the points the σ are 1e8 rad, 1e15 m/s and 1e8 m/s²: the
    // prior holds nothing there.
    EXPECT_LT(spread.tilt.maxCoeff(), 0.1) << spread.tilt.transpose();
    EXPECT_LT(spread.velocity.maxCoeff(), 1.0) << spread.velocity.transpose();
    EXPECT_LT(spread.accelerometerBias.maxCoeff(), 2.0) << spread.accelerometerBias.transpose();
}

TEST(MonoWindowPrior, AWindowOnExactDataStaysAtTheTruthHoweverManyIterations) {
    for (std::uint32_t iterations : {1u, 3u, 8u}) {
        SCOPED_TRACE(iterations);
        MonoWindow run(true, iterations);
        run.run(40);
        double worstPosition = 0, worstVelocity = 0, worstTilt = 0;
        for (const slam::KeyFrame &k : run.window.map->keyFrames()) {
            const imu_motion::TrueState truth = run.motion.at(k.time);
            worstPosition = std::max(worstPosition, (k.pose.translation() - truth.position).norm());
            worstVelocity =
                std::max(worstVelocity, (run.window.map->speedAndBias(k.id).velocity - truth.velocity).norm());
            const Eigen::Vector3d up = k.pose.rotation() * Eigen::Vector3d::UnitZ();
            const Eigen::Vector3d trueUp = truth.orientation * Eigen::Vector3d::UnitZ();
            worstTilt = std::max(worstTilt, std::acos(std::min(1.0, up.dot(trueUp))));
        }
        EXPECT_LT(worstPosition, 0.01);
        EXPECT_LT(worstVelocity, 0.01);
        EXPECT_LT(worstTilt, 0.002);
    }
}

} // namespace
