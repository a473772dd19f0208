// The window's tilt is observable through gravity: only its position and its
// heading about the vertical are free. A window whose first key frame starts
// tilted (and whose later key frames are predicted from it, so that the whole
// window leans) must come back to the true vertical once it has seen the
// motion: in the window's own adjustment, with the first key frame's position
// and heading still where they started, and through the marginal priors that
// carry a short window's past. Holding the gauge key frame's whole
// orientation, or pulling it towards the tilt it started with, keeps the lean.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace stereo_window;

constexpr double DEGREE = M_PI / 180.0;

// Angle between the world's up axis as the two IMU-to-world orientations see it.
double tiltBetween(const Eigen::Quaterniond &estimate, const Eigen::Quaterniond &truth) {
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d a = estimate.conjugate() * up, b = truth.conjugate() * up;
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Heading of the body's x axis about the world vertical.
double headingOf(const Eigen::Quaterniond &q) {
    const Eigen::Vector3d forward = q * Eigen::Vector3d::UnitX();
    return std::atan2(forward.y(), forward.x());
}

TEST(StereoWindowTilt, AWindowStartedTiltedComesBackToTheTrueVertical) {
    const struct {
        Eigen::Vector3d axis; // horizontal, world frame
        double degrees;
    } cases[] = {{Eigen::Vector3d::UnitX(), 1.0}, {Eigen::Vector3d::UnitY(), -1.0}, {Eigen::Vector3d(1, 1, 0), 2.0}};
    constexpr int KEY_FRAMES = 8;
    for (const auto &c : cases) {
        StereoRig rig(0.12);
        odometry::Parameters parameters = convergingParameters();
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const imu_motion::CircleMotion motion;
        const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 100);
        const Eigen::Quaterniond lean(Eigen::AngleAxisd(c.degrees * DEGREE, c.axis.normalized()));

        Eigen::Vector3d startPosition;
        double startHeading = 0;
        makeKeyFrames(window, rig, motion, points, KEY_FRAMES, [&] {
            if (map.keyFrameCount() == 1) {
                // The start's estimate: the true pose leaning, as the
                // odometry hands it over.
                slam::KeyFrame &first = *map.keyFrames().begin();
                first.pose =
                    util::SE3d::fromTranslationQuaternion(first.pose.translation(), lean * first.pose.rotation());
                first.odometryPose = first.pose;
                startPosition = first.pose.translation();
                startHeading = headingOf(first.pose.rotation());
                ASSERT_NEAR(tiltBetween(first.pose.rotation(), motion.at(T0).orientation), std::abs(c.degrees) * DEGREE,
                            1e-9);
            }
            window.settle(3);
        });
        window.settle(10);

        // Exact readings and tracks, yet a few hundredths of a degree of a
        // 1-2° lean stay; a held orientation would keep all of it.
        int k = 0;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            const Eigen::Quaterniond truth = motion.at(T0 + k * SAMPLES_PER_KEY_FRAME * DT).orientation;
            EXPECT_LT(tiltBetween(keyFrame.pose.rotation(), truth), 0.1 * DEGREE)
                << "lean " << c.degrees << "° key frame " << k;
            ++k;
        }
        ASSERT_EQ(k, KEY_FRAMES);
        const slam::KeyFrame &first = *map.keyFrames().begin();
        EXPECT_LT((first.pose.translation() - startPosition).norm(), 1e-9) << "lean " << c.degrees;
        EXPECT_NEAR(headingOf(first.pose.rotation()), startHeading, 0.02 * DEGREE) << "lean " << c.degrees;
    }
}

TEST(StereoWindowTilt, ALeanCarriedByMarginalPriorsFadesAsTheWindowMoves) {
    // Six key frames, every other removal marginalising the oldest: after
    // the first second the window's only memory of the start is its prior.
    const struct {
        Eigen::Vector3d axis;
        double degrees;
    } cases[] = {{Eigen::Vector3d::UnitY(), 1.0}, {Eigen::Vector3d(1, -1, 0), -2.0}};
    constexpr int KEY_FRAMES = 50, LAST = 10;
    for (const auto &c : cases) {
        StereoRig rig(0.12);
        odometry::Parameters parameters = marginalisingWindowParameters();
        parameters.slam.vioOptimizerIterations = 3;
        StereoWindowRun window(parameters);
        const std::unique_ptr<aft::VioMapCulling> culling =
            aft::VioMapCulling::build(parameters, nullptr, windowOnlyRemovalMethods());
        slam::Map &map = *window.map;
        const imu_motion::CircleMotion motion;
        const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 300);
        const Eigen::Quaterniond lean(Eigen::AngleAxisd(c.degrees * DEGREE, c.axis.normalized()));

        int made = 0;
        double worst = 0;
        makeKeyFrames(window, rig, motion, points, KEY_FRAMES, [&] {
            if (made == 0) {
                slam::KeyFrame &first = *map.keyFrames().begin();
                first.pose =
                    util::SE3d::fromTranslationQuaternion(first.pose.translation(), lean * first.pose.rotation());
                first.odometryPose = first.pose;
            }
            window.cullAndAdjust(*culling);
            const slam::KeyFrame &newest = *map.keyFramesReversed().begin();
            const Eigen::Quaterniond truth = motion.at(T0 + made * SAMPLES_PER_KEY_FRAME * DT).orientation;
            if (made >= KEY_FRAMES - LAST) worst = std::max(worst, tiltBetween(newest.pose.rotation(), truth));
            ++made;
        });
        ASSERT_TRUE(map.hasDensePrior());
        EXPECT_LT(worst, 0.05 * DEGREE) << "lean " << c.degrees;
    }
}

} // namespace
