/*
 * Checks a generator that derives a velocity from stored positions when the caller has none.
 * Positions are added first; generate then trims old ones, pairs the newest with an older one
 * between one and three baselines away, and fills the optional it is given. An optional that
 * already holds a velocity is left alone and turns generation off for later calls, while positions
 * are still collected.
 */
#include "odometry/sensors/velocity_generator.h"
#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

slam::PoseSample positionAt(double time, Eigen::Vector3d position) {
    slam::PoseSample pose;
    pose.time = time;
    pose.position = position;
    return pose;
}

TEST(VelocityGenerator, DifferencesTheNewestPositionWithOneAtLeastABaselineOlder) {
    struct Case {
        std::string name;
        std::vector<double> times; // positions at (time², 0, time) so that each pair differs
        double generateAt;
        bool expected;
        double fromTime; // the older position used
    };
    // The baseline is 2 s, so usable pairs lie 2 to 6 s apart. In the trimming case the positions
    // are 9.3 and 7.3 s old at generation, both beyond the 7.2 s of history, although the pair
    // itself would be usable.
    const std::vector<Case> cases = {
        {"one baseline apart", {0.0, 2.0}, 2.0, true, 0.0},
        {"shorter than the baseline", {0.0, 1.9}, 1.9, false, 0.0},
        {"longer than three baselines", {0.0, 7.0}, 7.0, false, 0.0},
        {"the newest suitable older position", {0.0, 1.0, 2.0, 3.0}, 3.0, true, 1.0},
        {"old positions trimmed at generation", {0.0, 2.0}, 9.3, false, 0.0},
        {"a repeated time is ignored", {0.0, 2.0, 2.0}, 2.0, true, 0.0},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        auto generator = odometry::VelocityGenerator::build(parameters);
        // The squared x makes the result depend on the pair chosen: from times 0, 1, 2, 3 the pair
        // 1 and 3 gives (9 - 1) / 2 = 4, while 0 and 3 would give 3.
        for (const double t : c.times) generator->addPosition(positionAt(t, Eigen::Vector3d(t * t, 0, t)));
        std::optional<odometry::VelocitySample> velocity;
        generator->generate(c.generateAt, velocity);
        ASSERT_EQ(velocity.has_value(), c.expected) << c.name;
        // Without a velocity there is nothing more to compare, and reading the empty optional
        // would be undefined.
        if (!velocity) continue;
        const double newest = c.times.back();
        const double dt = newest - c.fromTime;
        const Eigen::Vector3d expected((newest * newest - c.fromTime * c.fromTime) / dt, 0, 1.0);
        EXPECT_TRUE(velocity->velocity.isApprox(expected, 1e-12)) << c.name << ": " << velocity->velocity.transpose();
        EXPECT_EQ(velocity->time, newest) << c.name;
        EXPECT_EQ(velocity->covariance, Eigen::Matrix3d::Identity()) << c.name;
        EXPECT_TRUE(velocity->flag) << c.name;
    }
}

TEST(VelocityGenerator, UnitSpeedAlongEast) {
    odometry::Parameters parameters;
    auto generator = odometry::VelocityGenerator::build(parameters);
    generator->addPosition(positionAt(0.0, Eigen::Vector3d::Zero()));
    generator->addPosition(positionAt(2.0, Eigen::Vector3d(2, 0, 0)));
    std::optional<odometry::VelocitySample> velocity;
    generator->generate(2.0, velocity);
    ASSERT_TRUE(velocity);
    EXPECT_EQ(velocity->velocity, Eigen::Vector3d(1, 0, 0));
}

TEST(VelocityGenerator, HistorySpanIsThreeBaselinesAndTheWindow) {
    odometry::Parameters parameters; // 3 · 2 + 1.2 = 7.2 s
    auto generator = odometry::VelocityGenerator::build(parameters);
    generator->addPosition(positionAt(2.7, Eigen::Vector3d::Zero()));
    generator->addPosition(positionAt(2.9, Eigen::Vector3d::Zero()));
    generator->addPosition(positionAt(8.0, Eigen::Vector3d(5.1, 0, 0)));
    std::optional<odometry::VelocitySample> velocity;
    generator->generate(10.0, velocity); // drops 2.7 (7.3 s old), keeps 2.9
    // The position at 2.9 is 7.1 s old, just inside the history. Its 5.1 s to the newest stay
    // under the 6 s limit and give 5.1 / 5.1 = 1. A shorter history would leave the newest without
    // a partner.
    ASSERT_TRUE(velocity);
    EXPECT_NEAR(velocity->velocity.x(), 1.0, 1e-12);
}

TEST(VelocityGenerator, AGivenVelocitySwitchesItOffForGood) {
    odometry::Parameters parameters;
    auto generator = odometry::VelocityGenerator::build(parameters);
    generator->addPosition(positionAt(0.0, Eigen::Vector3d::Zero()));
    std::optional<odometry::VelocitySample> given = odometry::VelocitySample{0.5, Eigen::Vector3d(3, 0, 0)};
    generator->generate(0.5, given);
    EXPECT_EQ(given->velocity.x(), 3.0) << "left as the caller gave it";
    generator->addPosition(positionAt(2.0, Eigen::Vector3d(2, 0, 0)));
    std::optional<odometry::VelocitySample> velocity;
    generator->generate(2.0, velocity);
    // An empty optional does not turn generation back on, although the positions at 0.0 and 2.0
    // form a usable pair.
    EXPECT_FALSE(velocity);
    generator->setEnabled(1);
    // Nothing was added since the refused call, so a result here proves that the position at 2.0
    // was stored while generation was off.
    generator->generate(2.0, velocity);
    EXPECT_TRUE(velocity) << "positions were still collected";
}

} // namespace
