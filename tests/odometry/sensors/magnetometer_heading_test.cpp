/*
 * Checks how magnetometer readings get a declination and a rotated field, and how compass headings
 * become measurements or, after a run of disagreement, a new orientation. Both states carry memory
 * between calls: one remembers that it has warned, the other counts disagreeing readings in a row
 * and the time of the last one. The heading tests therefore feed sequences through one object and
 * look at where in the sequence an answer appears. World axes are x east and y north, and
 * orientations are scalar-first quaternions from world to IMU.
 */
#include "odometry/sensors/heading_state.h"
#include "odometry/sensors/magnetometer_state.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <string>

namespace {

const std::string ZERO_DECLINATION_WARNING = "Assuming zero declination";

// The search resumes one character after the last match, so overlapping matches count as well:
// "aa" occurs twice in "aaa".
int countOf(const std::string &text, const std::string &pattern) {
    int count = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) ++count;
    return count;
}

TEST(MagnetometerState, DeclinationFromTheWorldFieldOrTheParameter) {
    struct Case {
        Eigen::Vector3d worldField;
        double parameter;
        double declination;
        int warnings; // over two samples
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected angles follow 90 - atan2(y, x) in degrees: (1, 1) gives 45, (0, 1) gives 0, and
    // a purely vertical field gives 90 because atan2(0, 0) is 0. The parameter is used when the
    // field is exactly zero.
    const Case cases[] = {
        {{0, 1, 0}, 0.0, 0.0, 1}, // pointing north: zero, warned once
        {{1, 1, 0}, 0.0, 45.0, 0}, {{0, 0, 1}, 0.0, 90.0, 0}, {{0, 0, 0}, 3.0, 3.0, 0},
        {{0, 0, 0}, 0.0, 0.0, 1},  {{0, 1, 0}, 7.0, 0.0, 1}, // a given field wins over the parameter
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.core.magneticDeclinationDegrees = c.parameter;
        auto state = odometry::MagnetometerState::build(parameters);
        // Capture starts after build, so just the output of the two samples is counted. It has to
        // be ended by GetCapturedStderr before the next case starts another, as GoogleTest allows
        // one stderr capture at a time.
        testing::internal::CaptureStderr();
        odometry::CalibratedMagnetometerSample result;
        for (int k = 0; k < 2; ++k)
            result = state->addSample(odometry::MagnetometerSample{1.0 + k, Eigen::Vector3d(1, 2, 3), c.worldField});
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(result.declinationDegrees, c.declination, 1e-12) << c.worldField.transpose();
        EXPECT_EQ(countOf(printed, ZERO_DECLINATION_WARNING), c.warnings) << c.worldField.transpose();
        EXPECT_EQ(result.worldField, c.worldField);
        EXPECT_EQ(result.time, 2.0);
    }
    // A NaN component counts as a given field.
    odometry::Parameters parameters;
    auto state = odometry::MagnetometerState::build(parameters);
    // NaN differs from zero, so the field is not taken for a missing one; it runs through the
    // angle instead of falling back to the parameter.
    EXPECT_TRUE(std::isnan(
        state->addSample(odometry::MagnetometerSample{0.0, Eigen::Vector3d::Ones(), Eigen::Vector3d(nan, 0, 0)})
            .declinationDegrees));
}

TEST(MagnetometerState, RotatesTheFieldIntoTheImuFrame) {
    odometry::Parameters parameters;
    const Eigen::Matrix3d m = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // The map writes the nine values column by column. The test then expects m itself to be
    // applied to the reading; the transpose would turn it the other way and fail.
    Eigen::Map<Eigen::Matrix3d>(parameters.imuToMagnetometer.data()) = m;
    auto state = odometry::MagnetometerState::build(parameters);
    const Eigen::Vector3d field(0.2, -0.4, 0.5);
    const odometry::CalibratedMagnetometerSample result =
        state->addSample(odometry::MagnetometerSample{0.0, field, Eigen::Vector3d(1, 1, 0)});
    EXPECT_TRUE(result.field.isApprox(m * field, 1e-15));
}

// Filter orientation (world to IMU) of a device turned by `yaw` about the vertical.
Eigen::Vector4d yawed(double yaw) {
    // The angle is negated because the filter's orientation maps world to IMU, the inverse of the
    // device's own turn.
    return util::quaternionToScalarFirst(Eigen::Quaterniond(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ())));
}

// Compass heading (degrees) of the device's forward axis at orientation q.
double forwardHeading(const Eigen::Vector4d &q, const Eigen::Vector3d &imuForward) {
    // The transpose takes the device's forward axis back into the world.
    const Eigen::Vector3d f = util::quaternionToRotationMatrix(q).transpose() * imuForward;
    // atan2 counts anticlockwise from east, a compass clockwise from north. A yaw of 0.3 rad is
    // 17.2 degrees, so the heading is 72.8. The result is not wrapped and lies between -90 and
    // 270.
    return 90.0 - std::atan2(f.y(), f.x()) * 180.0 / M_PI;
}

struct HeadingRig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::HeadingState> state;
    double time = 0.0;

    // The axis is written before build, which is handed the parameters with the axis already in
    // them.
    explicit HeadingRig(Eigen::Vector3d forward = Eigen::Vector3d::UnitX()) {
        Eigen::Map<Eigen::Vector3d>(parameters.imuForward.data()) = forward;
        state = odometry::HeadingState::build(parameters);
    }
    std::optional<odometry::HeadingMeasurement> reading(float heading, const Eigen::Vector4d &q) {
        // Readings come 2 s apart, so the rig's clock differs from times a test passes to state
        // directly.
        time += 2.0;
        return state->process(odometry::HeadingSample{time, heading}, q);
    }
};

TEST(HeadingState, AgreeingReadingsGiveMeasurementsWithRateDependentVariance) {
    HeadingRig rig;
    const Eigen::Vector4d q = yawed(0.0); // forward = east = heading 90
    auto first = rig.state->process(odometry::HeadingSample{10.0, 95.0f}, q);
    auto second = rig.state->process(odometry::HeadingSample{10.5, 95.0f}, q);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->reinitialize);
    EXPECT_DOUBLE_EQ(first->variance, 1e-8);
    // Half a second after the first reading the variance is doubled, 1e-8 / 0.5.
    EXPECT_DOUBLE_EQ(second->variance, 2e-8);
    EXPECT_EQ(second->time, 10.5);
    EXPECT_EQ(second->heading, 95.0f);
    // 75 degrees off still agrees: the test is strict.
    auto edge = rig.reading(15.0f, q);
    // The rig's clock gives this reading time 2.0, before the 10.5 passed directly above, so the
    // variance is left unchecked.
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->reinitialize);
}

TEST(HeadingState, TenDisagreementsInARowReinitialiseTheOrientation) {
    HeadingRig rig;
    const Eigen::Vector4d q = yawed(0.3); // forward at compass heading 72.8
    // The roll is the left factor, so it turns about the device's own x axis. That is also the
    // forward axis, whose heading therefore stays at 72.8.
    const Eigen::Vector4d tilted = util::quaternionProduct(
        util::quaternionToScalarFirst(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))), q);
    // Rolled, so that only the heading may change; readings 97 degrees off.
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(rig.reading(170.0f, tilted)) << k;
    auto tenth = rig.reading(170.0f, tilted);
    ASSERT_TRUE(tenth);
    ASSERT_TRUE(tenth->reinitialize);
    EXPECT_NEAR(forwardHeading(tenth->orientation, Eigen::Vector3d::UnitX()), 170.0, 1e-9);
    // Only the heading changed: the tilt (the world vertical seen by the device) is kept.
    const Eigen::Vector3d up = util::quaternionToRotationMatrix(tilted) * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d upAfter = util::quaternionToRotationMatrix(tenth->orientation) * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(upAfter.isApprox(up, 1e-12));
    // With the corrected orientation fed back, the same reading agrees and gives an ordinary
    // measurement.
    auto next = rig.reading(170.0f, tenth->orientation);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->reinitialize);
}

TEST(HeadingState, VerticalForwardAxisGivesNothingAndKeepsTheCount) {
    HeadingRig rig;
    const Eigen::Vector4d flat = yawed(0.0);
    // Pitched up 90 degrees: the forward axis points up.
    const Eigen::Vector4d vertical =
        util::quaternionToScalarFirst(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY())));
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(rig.reading(270.0f, flat));
    // Had this reading counted, it would have been the tenth and returned a measurement; had it
    // cleared the count, the next one would return nothing. Rounding may leave a tiny horizontal
    // part in the forward axis, so an exact test against zero would not be enough to recognise it.
    EXPECT_FALSE(rig.reading(270.0f, vertical));
    auto tenth = rig.reading(270.0f, flat);
    ASSERT_TRUE(tenth);
    EXPECT_TRUE(tenth->reinitialize);
}

TEST(HeadingState, AnAgreeingReadingRestartsTheCount) {
    HeadingRig rig;
    const Eigen::Vector4d q = yawed(0.0);
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(rig.reading(270.0f, q));
    ASSERT_TRUE(rig.reading(90.0f, q));
    // Without the restart, the first of these would already be the tenth disagreement.
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(rig.reading(270.0f, q));
    EXPECT_TRUE(rig.reading(270.0f, q)->reinitialize);
}

} // namespace
