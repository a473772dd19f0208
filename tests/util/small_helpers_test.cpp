/*
 * Pins small numeric helpers and a ring buffer of timestamps to values worked out by hand,
 * including empty, single-value and zero-capacity input.
 */
#include "util/base/numeric_helpers.h"
#include "util/containers/ring_buffer.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(CompassHeadingToAngle, NorthIsHalfPiClockwiseIsNegative) {
    const struct {
        // The angle is pi/2 minus the heading in radians and is not wrapped: 450 degrees gives 90
        // - 450 = -360, that is -2 pi.
        double heading, angle;
    } cases[] = {{0, M_PI / 2}, {90, 0}, {180, -M_PI / 2}, {270, -M_PI}, {-90, M_PI}, {450, -2 * M_PI}};
    for (const auto &c : cases) EXPECT_NEAR(util::compassHeadingToAngle(c.heading), c.angle, 1e-15) << c.heading;
}

TEST(HorizontalUncertainty, RootOfFrobeniusNormOfHorizontalBlock) {
    Eigen::Matrix3d c;
    // The 100s lie outside the upper-left 2x2 block and must not count.
    c << 3, 1, 100, 1, 4, 100, 100, 100, 100;
    EXPECT_DOUBLE_EQ(util::horizontalUncertainty(c), std::sqrt(std::sqrt(9.0 + 1 + 1 + 16)));
    EXPECT_DOUBLE_EQ(util::horizontalUncertainty(Eigen::Vector3d(4, 0, 9).asDiagonal()), 2.0);
}

TEST(StandardDeviation, SampleFormula) {
    // The mean is 2.5 and the squared deviations sum to 5, divided by n - 1 = 3.
    EXPECT_DOUBLE_EQ(util::standardDeviation(Eigen::Vector4d(1, 2, 3, 4)), std::sqrt(5.0 / 3.0));
    EXPECT_EQ(util::standardDeviation(Eigen::VectorXd::Constant(1, 7.0)), 0.0);
    EXPECT_EQ(util::standardDeviation(Eigen::VectorXd()), 0.0);
    EXPECT_EQ(util::standardDeviation(Eigen::VectorXd::Constant(5, 1e9)), 0.0);
}

TEST(RingBuffer, RateOfTimestamps) {
    util::RingBuffer ring(4);
    EXPECT_EQ(ring.rate(), 0.0f);
    ring.push(0.0);
    EXPECT_EQ(ring.rate(), 0.0f) << "one value";
    ring.push(0.1);
    ring.push(0.2);
    EXPECT_NEAR(ring.rate(), 10.0f, 1e-5f);
    ring.push(0.3);
    ring.push(0.4); // full; the oldest is now 0.1
    // Four values span three intervals, from 0.1 to 0.4.
    EXPECT_NEAR(ring.rate(), 3 / 0.3, 1e-5);
    ring.push(0.5);
    ring.push(0.6);
    ring.push(0.7); // wrapped: oldest 0.4, newest 0.7
    EXPECT_NEAR(ring.rate(), 3 / 0.3, 1e-4);
    ring.push(0.2); // time went backwards: newest 0.2 <= oldest 0.5
    EXPECT_EQ(ring.rate(), 0.0f);
}

TEST(RingBuffer, RefusesZeroCapacity) {
    EXPECT_EQ(errorOf([] { util::RingBuffer ring(0); }), "Orvanta error: x:61");
}

} // namespace
