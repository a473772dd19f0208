// Two-ray triangulation: the weighted meeting point of skew rays, exact
// intersections, rays meeting behind a camera, degenerate geometry and the
// distance limits.

#include "slam/mapping/triangulate_rays.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// Large but finite, so that the maximum distance does not decide a case unless the test is about
// it.
constexpr double RAYS_NO_LIMIT = 1e100;

// Maps a point p in frame 1 to rotation * p + translation in frame 0. The translation is therefore
// camera 1's centre as seen from camera 0.
Eigen::Matrix4d frame1ToFrame0(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = rotation;
    m.block<3, 1>(0, 3) = translation;
    return m;
}

// Without a rotation, ray 1 has the same components in both frames, so the cases can be worked out
// by hand.
Eigen::Matrix4d shiftedBy(const Eigen::Vector3d &translation) {
    return frame1ToFrame0(Eigen::Matrix3d::Identity(), translation);
}

TEST(TriangulateRays, SkewRaysGiveTheDistanceWeightedPoint) {
    // Camera 1 one metre along x. Ray 0 straight ahead, ray 1 towards
    // (-1, 1, 1): they pass each other without meeting. By the sine rule
    // ray 0's distance is 1 and ray 1's is sqrt(1.5), so P0 = (0, 0, 1),
    // P1 = (1, 0, 0) + (-1, 1, 1) / sqrt(2); P1 is weighted 1 / (1 + sqrt(1.5)),
    // P0 the rest.
    const Eigen::Vector3d ray0(0, 0, 1), ray1 = Eigen::Vector3d(-1, 1, 1).normalized();
    Eigen::Vector3d point;
    ASSERT_TRUE(slam::triangulateRays(ray0, ray1, shiftedBy({1, 0, 0}), point, 0.0, RAYS_NO_LIMIT));
    // a is ray 1's distance sqrt(1.5) times the component 1 / sqrt(3) of its unit direction. The
    // weight w1 is ray 0's distance over the sum of both, about 0.45, so the point with the
    // shorter ray counts for more.
    const double a = 1.0 / std::sqrt(2.0), w1 = 1.0 / (1.0 + std::sqrt(1.5));
    const Eigen::Vector3d p0(0, 0, 1), p1(1 - a, a, a);
    EXPECT_LT((point - (w1 * p1 + (1 - w1) * p0)).norm(), 1e-12) << point.transpose();
    // Nearer P0 than P1, as ray 0 is the shorter one.
    EXPECT_LT((point - p0).norm(), (point - p1).norm());
}

TEST(TriangulateRays, IntersectingRaysGiveTheIntersection) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-1, 1), depth(0.5, 20);
    for (int i = 0; i < 50; ++i) {
        // The turn is at most 0.3 rad, about 17 degrees, so most points in front of camera 0 are
        // also in front of camera 1. Vector3d::Random does not draw from the seeded generator, so
        // the check must hold for whatever axis comes out.
        const Eigen::Matrix3d rotation =
            Eigen::AngleAxisd(0.3 * coordinate(random), Eigen::Vector3d::Random().normalized()).toRotationMatrix();
        const Eigen::Vector3d translation(coordinate(random), coordinate(random), 0.2 * coordinate(random));
        const Eigen::Vector3d truth(3 * coordinate(random), 3 * coordinate(random), depth(random));
        // Undoes frame1ToFrame0: subtract the translation, then apply the transpose, which is the
        // inverse of a rotation.
        const Eigen::Vector3d inFrame1 = rotation.transpose() * (truth - translation);
        // Points behind camera 1 or almost level with it are left out, as a rejection would be the
        // correct answer for those behind it.
        if (inFrame1.z() <= 0.1) continue;
        Eigen::Vector3d point;
        ASSERT_TRUE(slam::triangulateRays(truth.normalized(), inFrame1.normalized(),
                                          frame1ToFrame0(rotation, translation), point, 0.0, RAYS_NO_LIMIT))
            << truth.transpose();
        // The allowed error grows with the distance: 1e-9 m at 1 m and 2e-8 m at 20 m.
        EXPECT_LT((point - truth).norm(), 1e-9 * truth.norm()) << truth.transpose();
    }
}

TEST(TriangulateRays, RaysMeetingBehindACameraAreRejected) {
    struct Case {
        const char *name;
        Eigen::Vector3d ray0, ray1; // camera 1 one metre along x
    };
    const Eigen::Vector3d ahead(0, 0, 1), back(0, 0, -1);
    // With camera 1 at (1, 0, 0), the lines meet at z = -1 in the first case and z = -1e7 in the
    // second, behind both cameras. In the third they meet at (0, 0, 1), in front of camera 0 but
    // against ray 1. In the fourth they meet at the same place, but ray 0 points away from it.
    const std::vector<Case> cases = {
        {"behind both, diverging", ahead, Eigen::Vector3d(1, 0, 1).normalized()},
        {"behind both, nearly parallel", ahead, Eigen::Vector3d(1e-7, 0, 1).normalized()},
        {"behind camera 1", ahead, Eigen::Vector3d(1, 0, -1).normalized()},
        {"behind camera 0", back, Eigen::Vector3d(-1, 0, 1).normalized()},
    };
    for (const Case &c : cases) {
        // A recognisable start value: a rejected pair must leave the caller's point untouched.
        Eigen::Vector3d point(7, 7, 7);
        EXPECT_FALSE(slam::triangulateRays(c.ray0, c.ray1, shiftedBy({1, 0, 0}), point, 0.0, RAYS_NO_LIMIT)) << c.name;
        EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.name;
    }
    // Nearly parallel but converging: accepted, far away.
    Eigen::Vector3d point;
    ASSERT_TRUE(slam::triangulateRays({0, 0, 1}, Eigen::Vector3d(-1e-4, 0, 1).normalized(), shiftedBy({1, 0, 0}), point,
                                      0.0, RAYS_NO_LIMIT));
    // The rays close a gap of 1 m by 1e-4 per metre of depth, so they meet at about 1e4 m.
    EXPECT_NEAR(point.z(), 1e4, 1.0);
}

TEST(TriangulateRays, ParallelRaysAndZeroBaselineFail) {
    struct Case {
        const char *name;
        Eigen::Vector3d ray0, ray1, translation;
    };
    const Eigen::Vector3d ahead(0, 0, 1), slanted = Eigen::Vector3d(0.2, 0.1, 1).normalized();
    // Parallel and opposite rays have a zero cross product, and a zero baseline leaves no triangle
    // to solve. The slanted rays make sure this does not depend on zero components.
    const std::vector<Case> cases = {
        {"parallel", ahead, ahead, {0.1, 0, 0}},
        {"parallel slanted", slanted, slanted, {0, 0.3, 0}},
        {"opposite", ahead, -ahead, {0.1, 0, 0}},
        {"zero baseline", ahead, slanted, {0, 0, 0}},
        {"zero baseline, same ray", slanted, slanted, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        Eigen::Vector3d point(7, 7, 7);
        EXPECT_FALSE(slam::triangulateRays(c.ray0, c.ray1, shiftedBy(c.translation), point, 0.0, RAYS_NO_LIMIT))
            << c.name;
        EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.name;
    }
}

TEST(TriangulateRays, MinimumDistanceIsExclusiveAndMaximumInclusive) {
    // Directions chosen so that every step is exact: the rays meet at
    // (0, 0, 4). (Lengths cancel for intersecting rays.)
    const Eigen::Vector3d ray0(0, 0, 1), ray1(1, 0, 1);
    const Eigen::Matrix4d m = shiftedBy({-4, 0, 0});
    Eigen::Vector3d point;
    ASSERT_TRUE(slam::triangulateRays(ray0, ray1, m, point, 0.0, RAYS_NO_LIMIT));
    // The cross products have lengths 1, 4 and 4, so no rounding takes place. Exact equality is
    // needed because the cases below put the limits right at 4.
    ASSERT_EQ(point, Eigen::Vector3d(0, 0, 4));
    struct Case {
        double minDistance, maxDistance;
        bool accepted;
    };
    // A distance of 4 passes a maximum of 4 but not a minimum of 4. With both limits at 4 the
    // accepted range is empty.
    const std::vector<Case> cases = {
        {4.0, RAYS_NO_LIMIT, false}, {3.999, RAYS_NO_LIMIT, true}, {0.0, 4.0, true}, {0.0, 3.999, false},
        {4.0, 4.0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(slam::triangulateRays(ray0, ray1, m, point, c.minDistance, c.maxDistance), c.accepted)
            << c.minDistance << " " << c.maxDistance;
}

TEST(TriangulateRays, NonFiniteInputFails) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::Vector3d point;
    // Comparisons with NaN are false, so a check that rejects values below a limit would let NaN
    // through. The first call has it in a ray, the second in the baseline.
    EXPECT_FALSE(slam::triangulateRays({0, 0, 1}, {nan, 0, 1}, shiftedBy({1, 0, 0}), point, 0.0, RAYS_NO_LIMIT));
    EXPECT_FALSE(slam::triangulateRays({0, 0, 1}, Eigen::Vector3d(-1, 0, 1).normalized(), shiftedBy({nan, 0, 0}), point,
                                       0.0, RAYS_NO_LIMIT));
}

} // namespace
