/*
 * Checks two-view triangulation against geometry whose answer is known. Each call takes a point in
 * normalised image coordinates from cameras A and B and the B-to-A transform, and yields x/z, y/z
 * and 1/z in camera A, not a Cartesian point. The tests go from exact rays to impossible ones,
 * then to a rotated camera, and last compare the optional Jacobian and covariance with numerical
 * values.
 */
#include "tracker/ransac/triangulation.h"

#include "track_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

namespace {

using odometry::triangulateTwoViews;
using odometry::TwoViewJacobian;

Eigen::Matrix4d translation(double x, double y, double z) {
    return track_scene::transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(x, y, z));
}

TEST(TwoViewTriangulation, RaysMeetingAheadGiveThePoint) {
    for (const bool withCovariance : {false, true}) {
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        TwoViewJacobian jacobian;
        // Camera B stands at (1, 0, 0) and looks along (-1, 0, 1), so its ray meets A's optical
        // axis at (0, 0, 1). At depth 1 the inverse depth is also 1.
        ASSERT_TRUE(triangulateTwoViews({0, 0}, {-1, 0}, translation(1, 0, 0), point,
                                        withCovariance ? &covariance : nullptr, &jacobian));
        EXPECT_LT((point - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12) << point.transpose();
    }
}

struct RejectedCase {
    const char *name;
    Eigen::Vector2d pointA, pointB;
    Eigen::Vector3d t;
};

// In the first case the rays meet only behind the cameras, at depth -1. In the second they meet,
// but the baseline is too short. In the third every point on the shared line fits, and in the last
// no point does.
TEST(TwoViewTriangulation, RejectsImpossibleGeometryWithoutWriting) {
    const RejectedCase cases[] = {
        {"diverging rays", {0, 0}, {1, 0}, {1, 0, 0}},
        {"baseline of 0.5 mm", {0, 0}, {-1, 0}, {0.0005, 0, 0}},
        {"rays along the baseline", {0, 0}, {0, 0}, {0, 0, 1}},
        {"parallel rays", {0.2, 0.1}, {0.2, 0.1}, {1, 0, 0}},
    };
    for (const RejectedCase &c : cases) {
        // A sentinel value: both overload uses must fail and leave it unchanged.
        const Eigen::Vector3d untouched(7, 8, 9);
        Eigen::Vector3d point = untouched;
        Eigen::Matrix3d covariance;
        EXPECT_FALSE(triangulateTwoViews(c.pointA, c.pointB, translation(c.t.x(), c.t.y(), c.t.z()), point)) << c.name;
        EXPECT_FALSE(
            triangulateTwoViews(c.pointA, c.pointB, translation(c.t.x(), c.t.y(), c.t.z()), point, &covariance))
            << c.name;
        EXPECT_EQ(point, untouched) << c.name;
    }
}

// A rotated second camera: the point comes back from its two projections.
TEST(TwoViewTriangulation, RecoversPointsSeenByARotatedCamera) {
    track_scene::Random random(3);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, -0.1).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.4, -0.05, 0.1);
    const Eigen::Matrix4d bToA = track_scene::transform(rotation, t);
    for (int i = 0; i < 20; ++i) {
        const Eigen::Vector3d x(random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(2, 10));
        // The inverse of bToA, written out: subtract B's origin, then rotate back.
        const Eigen::Vector3d inB = rotation.transpose() * (x - t);
        Eigen::Vector3d point;
        ASSERT_TRUE(triangulateTwoViews(x.head<2>() / x.z(), inB.head<2>() / inB.z(), bToA, point));
        const Eigen::Vector3d expected(x.x() / x.z(), x.y() / x.z(), 1 / x.z());
        EXPECT_LT((point - expected).norm(), 1e-9) << x.transpose();
    }
}

TEST(TwoViewTriangulation, JacobianMatchesFiniteDifferencesAndGivesTheCovariance) {
    // Noisy observations, so that the rays do not meet exactly.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix4d bToA = track_scene::transform(rotation, Eigen::Vector3d(0.3, 0.02, -0.01));
    const Eigen::Vector3d x(0.3, -0.2, 3);
    const Eigen::Vector3d inB = rotation.transpose() * (x - bToA.topRightCorner<3, 1>());
    Eigen::Vector4d input;
    // The order xA, yA, xB, yB is also the column order of the Jacobian checked below.
    input << x.head<2>() / x.z(), inB.head<2>() / inB.z();
    input += Eigen::Vector4d(0.002, -0.001, -0.0015, 0.001);
    const auto solve = [&](const Eigen::Vector4d &in, Eigen::Matrix3d *covariance, TwoViewJacobian *jacobian) {
        Eigen::Vector3d point;
        EXPECT_TRUE(triangulateTwoViews(in.head<2>(), in.tail<2>(), bToA, point, covariance, jacobian));
        return point;
    };
    Eigen::Matrix3d covariance;
    TwoViewJacobian jacobian;
    const Eigen::Vector3d point = solve(input, &covariance, &jacobian);
    // Asking for the extra outputs must not change the point.
    EXPECT_LT((point - solve(input, nullptr, nullptr)).norm(), 1e-15);

    const double step = 1e-6;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector4d delta = Eigen::Vector4d::Unit(k) * step;
        // A central difference, whose error shrinks with the square of the step. The tolerance
        // below is relative for columns longer than 1 and absolute for shorter ones.
        const Eigen::Vector3d numeric =
            (solve(input + delta, nullptr, nullptr) - solve(input - delta, nullptr, nullptr)) / (2 * step);
        EXPECT_LT((jacobian.col(k) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
            << "column " << k << ": " << jacobian.col(k).transpose() << " vs " << numeric.transpose();
    }

    // Equality with J * J^T means the four input coordinates count as independent with unit
    // variance; a caller with other noise has to scale the result.
    EXPECT_LT((covariance - jacobian * jacobian.transpose()).norm(), 1e-15);
    EXPECT_LT((covariance - covariance.transpose()).norm(), 1e-15);
    // The solver reads one triangle of the matrix, so symmetry is checked first. J * J^T has no
    // negative eigenvalue beyond rounding.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance);
    EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-12);
}

TEST(TwoViewTriangulation, CovarianceWithoutJacobianOutput) {
    // Starts at zero so that a positive norm proves it was written. The rays meet at depth 1,
    // since 0.1 = 0.3 - 0.2.
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3d point;
    ASSERT_TRUE(triangulateTwoViews({0.1, 0}, {-0.2, 0}, translation(0.3, 0, 0), point, &covariance));
    EXPECT_GT(covariance.norm(), 0);
}

} // namespace
