// The engine's own parts table: the SLAM pipeline's optional components that
// this build has are registered and build the real components.

#include "odometry/control/control_parts.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/registration/multiway_registration.h"
#include "slam/relocalization/landmark_localizer.h"
#include "support/exception_message.h"
#include "support/slam_optimizer_doubles.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlParts, TheStandardTableBuildsTheLandmarkLocalizerAndTheMultiwayRegistration) {
    const odometry::ControlParts parts = odometry::ControlParts::standard();
    odometry::Parameters parameters;
    ASSERT_TRUE(parts.slam.buildLandmarkLocalizer);
    ASSERT_TRUE(parts.slam.buildMultiwayRegistration);

    test::LoopClosureCalls calls;
    test::LoopClosureOptimizerDouble loopClosureOptimizer(calls);
    auto localizer = parts.slam.buildLandmarkLocalizer(parameters.slam, loopClosureOptimizer);
    ASSERT_NE(localizer, nullptr);
    EXPECT_FALSE(localizer->isAligned());

    auto registration = parts.slam.buildMultiwayRegistration(parameters);
    ASSERT_NE(registration, nullptr);
    // A map too small for two fragments is left alone.
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    EXPECT_FALSE(registration->apply(*map));

    parameters.slam.multiwaySegmentKeyFrames = 0;
    EXPECT_EQ(errorOf([&] { parts.slam.buildMultiwayRegistration(parameters); }),
              "Orvanta error: multiwaySegmentKeyFrames must be at least 1 for multiway registration.");
}

} // namespace
