/*
 * Checks that a detector calls a device stationary for small, independent noise around a constant
 * reading, and for neither a drift, a large spread nor a signal without any noise. A helper runs a
 * signal through a new detector and keeps the answer after each sample, so the tests can separate
 * the time before the window is full from the time after. Window lengths below three samples must
 * be refused when the detector is built.
 */
#include "odometry/sensors/stationarity_detector.h"
#include "parameters/parameters.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds `count` samples of signal(k) plus independent noise per axis and
// reports the detector's answer after each.
std::vector<bool> answers(int count, double noise, const std::function<Eigen::Vector3d(int)> &signal) {
    odometry::Parameters parameters; // window 50
    auto detector = odometry::StationarityDetector::build(parameters);
    // The fixed seed repeats the same draws on each run with a given standard library.
    std::mt19937 generator(7);
    std::normal_distribution<double> normal(0.0, noise);
    std::vector<bool> result;
    for (int k = 0; k < count; ++k) {
        // C++ leaves the order of the three draws open, so which axis gets which value may differ
        // between compilers; expectations must not depend on it.
        detector->addSample(signal(k) + Eigen::Vector3d(normal(generator), normal(generator), normal(generator)));
        result.push_back(detector->isStationary());
    }
    return result;
}

const Eigen::Vector3d GRAVITY(0.1, -0.2, 9.81);

TEST(StationarityDetector, StillDeviceWithSmallNoiseIsStationaryOnceTheWindowIsFull) {
    const std::vector<bool> result = answers(200, 0.01, [](int) { return GRAVITY; });
    // Entry k is the answer after k + 1 samples. With a window of 50, the answer after the 50th
    // sample is still no, and the 51st gives the first yes.
    for (int k = 0; k < 50; ++k) EXPECT_FALSE(result[k]) << "window not full after " << k + 1 << " samples";
    for (int k = 50; k < 200; ++k) EXPECT_TRUE(result[k]) << k;
}

TEST(StationarityDetector, MovingOrNoisyDevicesAreNot) {
    struct Case {
        std::string name;
        double noise;
        std::function<Eigen::Vector3d(int)> signal;
    };
    std::mt19937 walkGenerator(3);
    std::normal_distribution<double> step(0.0, 0.01);
    // The walk is drawn beforehand with 300 entries, matching the 300 samples asked for below; a
    // longer run would read past its end.
    std::vector<Eigen::Vector3d> walk(1, GRAVITY);
    for (int k = 1; k < 300; ++k)
        walk.push_back(walk.back() + Eigen::Vector3d(step(walkGenerator), step(walkGenerator), step(walkGenerator)));
    // The ramp climbs 0.0005 · 50 = 0.025 over a window, far above its noise of 0.001. Its spread
    // is still small, so it is the trend that must give it away.
    const std::vector<Case> cases = {
        {"spread too large", 0.1, [](int) { return GRAVITY; }},
        {"slow ramp", 0.001,
         [](int k) {
             Eigen::Vector3d v = GRAVITY;
             v.z() += 0.0005 * k;
             return v;
         }},
        {"random walk", 0.0, [&walk](int k) { return walk[k]; }},
        {"exactly constant values", 0.0, [](int) { return GRAVITY; }},
    };
    for (const Case &c : cases) {
        const std::vector<bool> result = answers(300, c.noise, c.signal);
        int stationary = 0;
        // Counting starts at 100, well after the window has filled, so a no cannot come from
        // missing samples.
        for (int k = 100; k < 300; ++k) stationary += result[k];
        EXPECT_EQ(stationary, 0) << c.name;
    }
}

TEST(StationarityDetector, RefusesWindowsTooShortForTheRegression) {
    odometry::Parameters parameters;
    parameters.core.imuStationarityWindow = 2.0;
    EXPECT_EQ(errorOf([&] { odometry::StationarityDetector::build(parameters); }),
              "Orvanta error: `imuStationarityWindow` must be at least 3 samples, got 2.");
    parameters.core.imuStationarityWindow = 3.9; // truncated to 3
    EXPECT_NO_THROW(odometry::StationarityDetector::build(parameters));
}

} // namespace
