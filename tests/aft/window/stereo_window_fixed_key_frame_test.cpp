// The window's adjustment with a key frame that SLAM's answer holds fixed,
// on exact stereo tracks and exact IMU readings: held at its converged
// state, the key frame must lead every other one back there, wherever in the
// window it sits. What of it is held depends on whether SLAM adjusts on
// schedule.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace stereo_window;

TEST(StereoWindow, AKeyFrameHeldFixedLeadsThePerturbedWindowBackToItsSolution) {
    StereoRig rig(0.12);
    odometry::Parameters parameters = convergingParameters();
    StereoWindowRun window(parameters);
    slam::Map &map = *window.map;
    constexpr int KEY_FRAMES = 6;
    makeKeyFrames(window, rig, imu_motion::CircleMotion(), cylinderPoints(7, 60), KEY_FRAMES,
                  [&] { window.settle(2); });
    window.settle(5);

    std::vector<util::SE3d> solution;
    std::vector<slam::SpeedAndBias> solutionSpeedAndBias;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        solution.push_back(k.pose);
        solutionSpeedAndBias.push_back(map.speedAndBias(k.id));
    }
    // The oldest, a middle and the newest key frame held.
    for (int held : {1, 3, KEY_FRAMES}) {
        SCOPED_TRACE(held);
        std::mt19937 engine(3);
        std::normal_distribution<double> noise;
        const auto vector = [&] { return Eigen::Vector3d(noise(engine), noise(engine), noise(engine)); };
        std::size_t i = 0;
        for (slam::KeyFrame &k : map.keyFrames()) {
            k.pose = solution[i];
            map.speedAndBias(k.id) = solutionSpeedAndBias[i++];
            if (k.id == held) continue;
            const Eigen::Vector3d turn = vector();
            k.pose = util::SE3d::fromTranslationQuaternion(
                k.pose.translation() + 0.01 * vector(),
                Eigen::Quaterniond(Eigen::AngleAxisd(0.005 * turn.norm(), turn.normalized())) * k.pose.rotation());
            map.speedAndBias(k.id).velocity += 0.03 * vector();
        }
        for (int run = 0; run < 10; ++run) window.adjuster->vioBundleAdjustment(map, {held}, {});
        i = 0;
        for (const slam::KeyFrame &k : map.keyFrames()) {
            EXPECT_LT((k.pose.translation() - solution[i].translation()).norm(), 1e-9) << k.id;
            EXPECT_LT(k.pose.rotation().angularDistance(solution[i].rotation()), 1e-9) << k.id;
            EXPECT_LT((map.speedAndBias(k.id).velocity - solutionSpeedAndBias[i].velocity).norm(), 1e-8) << k.id;
            ++i;
        }
    }
}

// Without scheduled SLAM adjustments an answer's velocity and biases are the
// window's own estimates, so only the pose is held; with them SLAM adjusted
// those too and the whole state is held.
TEST(StereoWindow, AHeldKeyFramesVelocityStaysFreeUnlessSlamAdjustsOnSchedule) {
    constexpr int HELD = 3;
    for (const bool localBa : {false, true}) {
        SCOPED_TRACE(localBa ? "scheduled SLAM adjustments" : "no scheduled SLAM adjustments");
        StereoRig rig(0.12);
        odometry::Parameters parameters = convergingParameters();
        parameters.slam.useLocalBa = localBa;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        makeKeyFrames(window, rig, imu_motion::CircleMotion(), cylinderPoints(7, 60), 6, [&] { window.settle(2); });
        window.settle(5);

        const util::SE3d heldPose = map.keyFrame(HELD, false).pose;
        const Eigen::Vector3d solution = map.speedAndBias(HELD).velocity;
        const Eigen::Vector3d perturbed = solution + Eigen::Vector3d(0.03, -0.02, 0.01);
        map.speedAndBias(HELD).velocity = perturbed;
        for (int run = 0; run < 10; ++run) window.adjuster->vioBundleAdjustment(map, {HELD}, {});

        EXPECT_EQ(map.keyFrame(HELD, false).pose.matrix(), heldPose.matrix());
        const Eigen::Vector3d velocity = map.speedAndBias(HELD).velocity;
        if (localBa) {
            EXPECT_EQ(velocity, perturbed);
        } else {
            EXPECT_LT((velocity - solution).norm(), 1e-8);
        }
    }
}

} // namespace
