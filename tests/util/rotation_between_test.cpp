/*
 * Checks the quaternion that turns one direction onto another, for inputs of any non-zero length.
 * A table of pairs runs through the double and float versions, and a separate test checks that the
 * turn is the shortest one.
 */
#include "util/math/rotation_between.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct DirectionPair {
    const char *name;
    Eigen::Vector3d from;
    Eigen::Vector3d to;
};

// Unnormalised, equal, opposite and nearly opposite directions: the last two
// take the rotation's fallback through a perpendicular axis.
std::vector<DirectionPair> directionPairs() {
    return {
        {"general", Eigen::Vector3d(0.3, -2.0, 0.7), Eigen::Vector3d(-1.0, 0.5, 4.0)},
        {"vertical onto tilted", Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.1, -0.2, 9.8)},
        {"equal", Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector3d(2.0, 4.0, 6.0)},
        {"opposite", Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Vector3d(0.0, 0.0, -3.0)},
        {"nearly opposite", Eigen::Vector3d(1.0, 0.0, 0.0), Eigen::Vector3d(-1.0, 1e-9, 0.0)},
    };
}

TEST(RotationBetween, TakesTheFirstDirectionOntoTheSecond) {
    for (const DirectionPair &pair : directionPairs()) {
        SCOPED_TRACE(pair.name);
        const Eigen::Quaterniond q = util::quaternionFromTwoVectors(pair.from, pair.to);
        EXPECT_NEAR(q.norm(), 1.0, 1e-12);
        // Both sides are normalised because a rotation cannot change length. The bound of 1e-8
        // leaves room for the 1e-9 by which the nearly opposite pair misses being exactly
        // opposite.
        EXPECT_LT((q * pair.from.normalized() - pair.to.normalized()).norm(), 1e-8);

        const Eigen::Vector3f from = pair.from.cast<float>(), to = pair.to.cast<float>();
        const Eigen::Quaternionf qf = util::quaternionFromTwoVectors(from, to);
        EXPECT_NEAR(qf.norm(), 1.0f, 1e-5f);
        EXPECT_LT((qf * from.normalized() - to.normalized()).norm(), 1e-4f);
    }
}

TEST(RotationBetween, TurnsAboutAnAxisPerpendicularToBoth) {
    // The shortest rotation: its axis is perpendicular to both directions.
    const Eigen::Vector3d from(0.3, -2.0, 0.7), to(-1.0, 0.5, 4.0);
    const Eigen::AngleAxisd turn(util::quaternionFromTwoVectors(from, to));
    EXPECT_NEAR(turn.axis().dot(from.normalized()), 0.0, 1e-12);
    EXPECT_NEAR(turn.axis().dot(to.normalized()), 0.0, 1e-12);
    // Eigen's conversion from a quaternion gives an angle between 0 and pi, the same range as
    // acos, so the two can be compared directly without wrapping.
    EXPECT_NEAR(turn.angle(), std::acos(from.normalized().dot(to.normalized())), 1e-12);
}

} // namespace
