// A mono window solved to convergence over points its key frames see from
// nearly one direction: their depth is free, and the solve bends it and the
// poses together to fit their pixel noise. With the parallax gate those
// points wait outside the adjustment and the window stays on the truth.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace stereo_window;

constexpr int NEAR_POINTS = 300;

// Points far beyond the cylinder, in the directions the cameras look: a
// window a metre long sees them under a fraction of a degree.
std::vector<Eigen::Vector3d> withFarPoints(std::vector<Eigen::Vector3d> points, int count) {
    std::mt19937 engine(11);
    std::uniform_real_distribution<double> angle(0.0, 3.0), distance(150.0, 300.0), up(-20.0, 20.0);
    for (int i = 0; i < count; ++i) {
        const double a = angle(engine), r = distance(engine);
        points.emplace_back(r * std::cos(a), r * std::sin(a), up(engine));
    }
    return points;
}

// The far points' tracks get a tracker's pixel noise; the near ones stay exact.
struct NoisyFarTracks {
    void operator()(slam::FrameInput &frame) {
        std::normal_distribution<float> noise(0.0f, sigma);
        for (tracker::Feature &track : frame.tracks) {
            if (track.id < NEAR_POINTS) continue;
            track.point[0].x += noise(*engine);
            track.point[0].y += noise(*engine);
        }
    }
    float sigma;
    std::mt19937 *engine;
};

// The worst position error of the final window's key frames, metres.
double runWindow(float minParallaxDegrees, float pixelNoise) {
    odometry::Parameters parameters = marginalisingWindowParameters();
    parameters.slam.marginalPriorMapPoints = true;
    parameters.slam.vioOptimizerIterations = 8;
    parameters.slam.vioMinParallaxDegrees = minParallaxDegrees;
    StereoWindowRun window(parameters);
    const std::unique_ptr<aft::VioMapCulling> culling =
        aft::VioMapCulling::build(parameters, nullptr, windowOnlyRemovalMethods());
    StereoRig rig(0.0, Eigen::Matrix4d::Identity(), 1);
    const imu_motion::CircleMotion motion;
    std::mt19937 engine(5);
    makeKeyFrames(
        window, rig, motion, withFarPoints(cylinderPoints(7, NEAR_POINTS), 40), 40,
        [&] { window.cullAndAdjust(*culling); }, NoisyFarTracks{pixelNoise, &engine});

    double worst = 0;
    for (const slam::KeyFrame &k : window.map->keyFrames()) {
        worst = std::max(worst, (k.pose.translation() - motion.at(k.time).position).norm());
    }
    return worst;
}

TEST(MonoWindowWeakDepth, FarNoisyPointsPullAConvergedWindowOffUnlessTheyWaitForParallax) {
    const struct {
        float minParallaxDegrees;
        float pixelNoise;
        double least, most; // metres
    } cases[] = {
        {0.0f, 0.0f, 0.0, 0.001}, // exact tracks: nothing to fit
        {2.0f, 0.0f, 0.0, 0.001},
        {0.0f, 1.0f, 0.025, 1.0},
        {2.0f, 1.0f, 0.0, 0.015},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "gate " << c.minParallaxDegrees << " deg, noise " << c.pixelNoise << " px");
        const double error = runWindow(c.minParallaxDegrees, c.pixelNoise);
        EXPECT_GE(error, c.least);
        EXPECT_LE(error, c.most);
    }
}

} // namespace
