// The window estimates the IMU's biases only as far as its first key frame's
// bias prior lets it: a prior far narrower than the IMU's turn-on biases holds
// the estimates at zero however well the motion shows them, and the window
// then bends the trajectory to fit biased readings instead.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace stereo_window;

// The circle motion read by an IMU with constant biases.
struct BiasedCircleMotion {
    imu_motion::CircleMotion motion;
    Eigen::Vector3d gyroscopeBias, accelerometerBias;

    imu_motion::TrueState at(double t) const { return motion.at(t); }
    std::array<float, 6> reading(double t) const {
        std::array<float, 6> r = motion.reading(t);
        for (int i = 0; i < 3; ++i) {
            r[i] += float(gyroscopeBias[i]);
            r[3 + i] += float(accelerometerBias[i]);
        }
        return r;
    }
};

TEST(StereoWindowBias, TurnOnBiasesAreRecoveredOnlyWithAPriorAsWideAsTheirSpread) {
    // A consumer IMU's turn-on biases: a few mrad/s and a few cm/s².
    BiasedCircleMotion motion;
    motion.gyroscopeBias << 0.002, -0.003, 0.0015;
    motion.accelerometerBias << 0.03, -0.04, 0.05;
    const struct {
        const char *name;
        double accPrior, gyroPrior; // initialAccBiasVariance, initialGyroBiasVariance
        bool recovered;
    } cases[] = {
        // Deviations (times the noise scale) of 0.05 m/s² and 3 mrad/s.
        {"as wide as the spread", 5e-5, 3e-3, true},
        // The sliding-window set's and the default's 1e-4 of both.
        {"sliding-window set", 1e-7, 1e-4, false},
    };
    constexpr int KEY_FRAMES = 10;
    for (const auto &c : cases) {
        StereoRig rig(0.12);
        odometry::Parameters parameters = convergingParameters();
        parameters.core.initialAccBiasVariance = c.accPrior;
        parameters.core.initialGyroBiasVariance = c.gyroPrior;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 100);

        makeKeyFrames(window, rig, motion, points, KEY_FRAMES, [&] { window.settle(3); });
        window.settle(10);

        const slam::SpeedAndBias &last = map.speedAndBias(KEY_FRAMES);
        const double gyroError = (last.gyroscopeBias - motion.gyroscopeBias).norm();
        const double accError = (last.accelerometerBias - motion.accelerometerBias).norm();
        if (c.recovered) {
            EXPECT_LT(gyroError, 0.1 * motion.gyroscopeBias.norm()) << c.name;
            EXPECT_LT(accError, 0.1 * motion.accelerometerBias.norm()) << c.name;
        } else {
            EXPECT_GT(gyroError, 0.5 * motion.gyroscopeBias.norm()) << c.name;
            EXPECT_GT(accError, 0.5 * motion.accelerometerBias.norm()) << c.name;
        }
    }
}

} // namespace
