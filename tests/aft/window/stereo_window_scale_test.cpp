// A visual-only stereo window over a scene with exact observations: the
// window's own map-point creation and bundle adjustment must recover the
// metric scale that the known baseline between the two cameras gives.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace stereo_window;

// The true IMU-to-world pose of key frame k: sideways and forwards, turning a little.
util::SE3d truePose(int k) {
    const Eigen::Vector3d position(0.08 * k, 0.12 * k, 0.03 * std::sin(0.7 * k));
    const Eigen::Quaterniond orientation(Eigen::AngleAxisd(0.02 * k, Eigen::Vector3d::UnitZ()) *
                                         Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitY()));
    return util::SE3d::fromTranslationQuaternion(position, orientation);
}

std::vector<Eigen::Vector3d> scenePoints(unsigned seed, int count) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> forward(2.5, 6.0), side(-1.5, 2.5), up(-1.0, 1.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) points.emplace_back(forward(engine), side(engine), up(engine));
    return points;
}

TEST(StereoWindow, RecoversTheTrueScaleFromExactStereoObservations) {
    const struct {
        double baseline;
        unsigned seed;
    } cases[] = {{0.12, 1}, {-0.08, 2}, {0.3, 3}};
    constexpr int KEY_FRAMES = 10;
    for (const auto &c : cases) {
        StereoRig rig(c.baseline);
        odometry::Parameters parameters;
        parameters.slam.slamWithoutImu = true;
        parameters.slam.vioOptimizerIterations = 20;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const std::vector<Eigen::Vector3d> points = scenePoints(c.seed, 80);

        for (int k = 0; k < KEY_FRAMES; ++k) {
            const util::SE3d truth = truePose(k);
            aft::KeyFrameCreator::Sample sample;
            sample.time = 0.1 * (k + 1);
            sample.hasFrame = true;
            sample.referencePosition = truth.translation();
            sample.referenceOrientation = truth.rotation().cast<float>();
            ASSERT_TRUE(window.creator->addSample(map, sample));

            const slam::FrameInput frame = rig.step(sample.time, k, truth, points);
            window.creator->completeKeyFrame(map, frame);
            map.commitNewKeyFrame();
            window.settle(3);
        }
        window.settle(10);

        // The first key frame holds the gauge at its true pose.
        const double trueLength = (truePose(KEY_FRAMES - 1).translation() - truePose(0).translation()).norm();
        const slam::KeyFrame &first = map.keyFrame(1, true);
        const slam::KeyFrame &last = map.keyFrame(KEY_FRAMES, true);
        const double length = (last.pose.translation() - first.pose.translation()).norm();
        EXPECT_NEAR(length / trueLength, 1.0, 1e-5) << "baseline " << c.baseline;
        for (int k = 0; k < KEY_FRAMES; ++k) {
            EXPECT_LT((map.keyFrame(k + 1, true).pose.translation() - truePose(k).translation()).norm(), 1e-5)
                << "baseline " << c.baseline << " key frame " << k;
        }
    }
}

TEST(StereoWindow, WithExactImuLinksConvergesToTheTrueScale) {
    // Exact IMU readings of the circle motion and exact stereo tracks: the
    // window's adjustment run to convergence must stay at the true motion.
    const double baselines[] = {0.12, 0.3};
    constexpr int KEY_FRAMES = 8;
    for (double baseline : baselines) {
        StereoRig rig(baseline);
        odometry::Parameters parameters = convergingParameters();
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const imu_motion::CircleMotion motion;
        const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 100);

        makeKeyFrames(window, rig, motion, points, KEY_FRAMES, [&] { window.settle(3); });
        window.settle(10);

        // Distances from the first key frame: free of the heading, which the
        // pre-integration's discrete steps turn by a fraction of a milliradian.
        const Eigen::Vector3d trueStart = motion.at(T0).position;
        const Eigen::Vector3d start = map.keyFrame(1, true).pose.translation();
        for (int k = 1; k < KEY_FRAMES; ++k) {
            const double trueLength = (motion.at(T0 + k * SAMPLES_PER_KEY_FRAME * DT).position - trueStart).norm();
            const double length = (map.keyFrame(k + 1, true).pose.translation() - start).norm();
            EXPECT_NEAR(length, trueLength, 1e-4) << "baseline " << baseline << " key frame " << k;
        }
    }
}

} // namespace
