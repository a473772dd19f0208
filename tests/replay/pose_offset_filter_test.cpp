/*
 * These tests run GNSS fixes and velocities through the pose offset stage and check the result in
 * local metres. Fixes are built as east, north, up distances from one shared origin, converted to
 * coordinates for the stage and converted back afterwards, so expected values stay simple. The
 * option text is read when the stage is created: a wrong number of values only warns, a value that
 * is no number throws.
 */
#include "replay/filters/pose_offset_filter.h"
#include "scripted_input.h"
#include "support/exception_message.h"
#include "util/sensors/gnss.h"

#include <Eigen/Geometry>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using odometry::InputFilter;
using odometry::InputSample;

using ListInput = test::ScriptedInput;

// Both conversions must use this same point, or the distances would not survive the round trip.
const orvanta::WgsCoordinates ORIGIN = {60.0, 25.0, 200.0};

// A fix `enu` metres from the origin, with an optional orientation.
InputSample fix(const Eigen::Vector3d &enu, orvanta::Quaternion orientation = {0, 0, 0, 0}) {
    InputSample s;
    s.wgsPose.emplace();
    s.wgsPose->coordinates = util::GnssConverter::fromOrigin(ORIGIN).enuToWgs(enu);
    // Components are ordered x, y, z, w; all zeros, the default, mean that the fix has no
    // orientation.
    s.wgsPose->orientation = orientation;
    return s;
}

Eigen::Vector3d enuOf(const InputSample &s) {
    return util::GnssConverter::fromOrigin(ORIGIN).wgsToEnu(s.wgsPose->coordinates);
}

// Captures only what creation prints. Use it for texts that do not throw: an exception would leave
// the capture open, and gtest allows one at a time.
std::vector<InputSample> run(const std::string &text, std::vector<InputSample> in, std::string *warnings = nullptr) {
    testing::internal::CaptureStderr();
    auto stage = odometry::createFilterPoseOffset(std::make_shared<ListInput>(std::move(in)), text);
    const std::string err = testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    std::vector<InputSample> out;
    InputSample s;
    while (stage->next(s)) out.push_back(s);
    return out;
}

TEST(PoseOffsetFilter, PositionOffsetsInMetresAndShareOfTheFirstAltitude) {
    const auto out = run("gnss-pos,1,-2,10%", {fix({0, 0, 0}), fix({5, 0, 0})});
    // 10 % of the first fix's altitude (200 m) is 20 m up, for every fix.
    EXPECT_LT((enuOf(out[0]) - Eigen::Vector3d(1, -2, 20)).norm(), 1e-6);
    EXPECT_LT((enuOf(out[1]) - Eigen::Vector3d(6, -2, 20)).norm(), 1e-6);
}

TEST(PoseOffsetFilter, HeadingTurnsPositionsOrientationsAndVelocities) {
    InputSample velocity;
    velocity.externalVelocity = InputSample::ExternalVelocity{};
    velocity.externalVelocity->velocity = {1, 0, 0};
    // The stage is not told the origin; the first fix, placed exactly there, acts as the centre of
    // the turn, so 100 m east ends up 100 m north.
    const auto out = run("gnss-heading,90", {fix({0, 0, 0}, {0, 0, 0, 1}), fix({100, 0, 0}), velocity});
    EXPECT_LT((enuOf(out[1]) - Eigen::Vector3d(0, 100, 0)).norm(), 1e-6) << "east becomes north";
    // Eigen's constructor takes w first, unlike the order of the fields in the sample.
    const Eigen::Quaterniond turned(out[0].wgsPose->orientation.w, out[0].wgsPose->orientation.x,
                                    out[0].wgsPose->orientation.y, out[0].wgsPose->orientation.z);
    EXPECT_LT((turned.toRotationMatrix() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(), 1e-9);
    const auto &v = out[2].externalVelocity->velocity;
    EXPECT_NEAR(v[0], 0, 1e-9);
    EXPECT_NEAR(v[1], 1, 1e-9);
}

TEST(PoseOffsetFilter, OrientationOffsetKeepsFixesWithoutOrientation) {
    // The text gives w first, so 1,0,0,0 is no rotation and the orientation must come back
    // unchanged.
    const auto out = run("gnss-ori,1,0,0,0", {fix({0, 0, 0}, {0, 0, 0.6, 0.8}), fix({1, 0, 0})});
    EXPECT_NEAR(out[0].wgsPose->orientation.z, 0.6, 1e-9);
    EXPECT_NEAR(out[0].wgsPose->orientation.w, 0.8, 1e-9);
    const auto &none = out[1].wgsPose->orientation;
    EXPECT_EQ(none.x + none.y + none.z + none.w, 0.0);
}

TEST(PoseOffsetFilter, MalformedGroupsWarnAndAreSkipped) {
    struct Case {
        std::string text;
        std::string warning;
    };
    // In the last case a valid group comes before a malformed one of the same kind, and the valid
    // offset is not applied either.
    for (const Case &c : {Case{"gnss-pos,1,2", "Failed parsing position for sensor kind `gnss-pos` in -poseOffset"},
                          Case{"gnss-pos,1,,2", "Failed parsing position for sensor kind `gnss-pos`"},
                          Case{"gnss-ori,1,0,0", "Failed parsing orientation for sensor kind `gnss-ori`"},
                          Case{"gnss-heading", "Failed parsing heading for sensor kind `gnss-heading`"},
                          Case{"wheel,1", "Failed to parse -poseOffset sensor kind `wheel`."},
                          Case{"gnss-pos,1,1,1:gnss-pos,1", "Failed parsing position"}}) {
        std::string warnings;
        const auto out = run(c.text, {fix({3, 4, 5})}, &warnings);
        EXPECT_THAT(warnings, testing::HasSubstr("Orvanta WARN: " + c.warning)) << c.text;
        EXPECT_LT((enuOf(out[0]) - Eigen::Vector3d(3, 4, 5)).norm(), 1e-6) << c.text << ": nothing applied";
    }
}

TEST(PoseOffsetFilter, ValuesThatAreNotNumbersAreClearErrors) {
    for (const char *text : {"gnss-pos,1,x,2", "gnss-pos,1,2,3x%", "gnss-ori,1,0,0,zero", "gnss-heading,north"}) {
        const std::string message = errorOf(
            [&] { odometry::createFilterPoseOffset(std::make_shared<ListInput>(std::vector<InputSample>{}), text); });
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the quoted value open.
        EXPECT_EQ(message.rfind("Orvanta error: Failed parsing -poseOffset value `", 0), 0u) << text << ": " << message;
    }
}

} // namespace
