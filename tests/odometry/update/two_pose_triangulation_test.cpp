// Two-pose ray triangulation and its derivatives by both trail poses.

#include "odometry/update/two_pose_triangulation.h"

#include "trail_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace update_test;
using odometry::TwoPoseJacobian;
using odometry::TwoPoseTriangulation;

// Camera B at `offset` from camera A, both with A's orientation.
TrailCameraPose shifted(const TrailCameraPose &a, const Eigen::Vector3d &offset) {
    // The offset is given along A's axes; the transposed rotation turns it into world axes,
    // because `rotation` maps world to camera.
    TrailCameraPose b = a;
    b.center = a.center + a.rotation.transpose() * offset;
    return b;
}

TEST(TwoPoseTriangulation, BaselineShorterThanOneMillimetreFails) {
    const TrailCameraPose a;
    struct Case {
        Eigen::Vector3d offset;
        bool triangulated;
    };
    // The first two offsets are about 1.56 mm long and still fail, while exactly 1 mm along one
    // axis passes. The cases therefore describe a limit on the largest absolute component, not on
    // the Euclidean length.
    for (const Case &c : {Case{{0.0009, 0.0009, 0.0009}, false}, Case{{-0.0009, 0.0009, -0.0009}, false},
                          Case{{0.001, 0, 0}, true}, Case{{0, -0.001, 0}, true}, Case{{0, 0, 0.001}, true}}) {
        const TrailCameraPose b = shifted(a, c.offset);
        const Eigen::Vector3d untouched(7, 8, 9);
        Eigen::Vector3d point = untouched;
        // Marker values show that a failed call writes neither output, so a caller keeps whatever
        // it held before.
        TwoPoseJacobian jacobian = TwoPoseJacobian::Constant(5);
        TwoPoseTriangulation request{a, b, {0.1, 0}, {-0.2, 0}};
        request.withJacobian = true;
        EXPECT_EQ(request.triangulate(point, &jacobian), c.triangulated) << c.offset.transpose();
        if (!c.triangulated) {
            EXPECT_EQ(point, untouched);
            EXPECT_EQ(jacobian, TwoPoseJacobian::Constant(5));
        }
    }
}

TEST(TwoPoseTriangulation, KnownGeometry) {
    const TrailCameraPose a;
    // With B one unit to the right and A looking straight ahead, observation -1 gives B the ray (1
    // - s, 0, s), which meets A's axis at s = 1. Observation 1 gives (1 + s, 0, s), which meets it
    // at s = -1. A true result thus does not promise a positive depth.
    const TrailCameraPose b = shifted(a, {1, 0, 0});
    struct Case {
        Eigen::Vector2d observationB;
        Eigen::Vector3d point;
    };
    // Rays meeting at depth 1; parallel rays (minimum-norm answer); rays
    // meeting behind camera A (negative depth, still a result).
    for (const Case &c : {Case{{-1, 0}, {0, 0, 1}}, Case{{0, 0}, {0, 0, 0}}, Case{{1, 0}, {0, 0, -1}}}) {
        Eigen::Vector3d point;
        EXPECT_TRUE((TwoPoseTriangulation{a, b, {0, 0}, c.observationB}.triangulate(point)));
        EXPECT_LT((point - c.point).norm(), 1e-14) << c.observationB.transpose();
    }
}

TEST(TwoPoseTriangulation, ClosestApproachOfSkewRays) {
    TrailScene scene;
    // The second observation uses the right camera, while placePose() puts the left one at the
    // given centre. B's real centre is 0.12 away from it, so the checks below read it from
    // `poses`.
    const std::vector<PoseCameraPair> observations = {{1, 0}, {4, 1}};
    scene.placePose(1, {0, 0, 0}, {0, 0, 5});
    scene.placePose(4, {1.2, 0.3, 0.5}, {0.2, -0.1, 5});
    const auto poses = scene.cameraPoses(observations);
    const Eigen::Vector3d world(0.3, -0.4, 5.5);
    // Push ray B off the point so the rays are skew.
    const Eigen::Vector2d b = project(poses[1], world) + Eigen::Vector2d(0.01, -0.02);
    Eigen::Vector3d point;
    ASSERT_TRUE((TwoPoseTriangulation{poses[0], poses[1], project(poses[0], world), b}.triangulate(point)));
    // The segment between the two closest points is normal to both rays.
    const Eigen::Vector3d onA = poses[0].rotation.transpose() * point + poses[0].center;
    // The result is in camera A's coordinates and lies on ray A. Projecting it onto ray B gives
    // the nearest point there.
    const Eigen::Vector3d rayB = poses[1].rotation.transpose() * Eigen::Vector3d(b.x(), b.y(), 1);
    const Eigen::Vector3d fromB = onA - poses[1].center;
    const Eigen::Vector3d onB = poses[1].center + rayB * fromB.dot(rayB) / rayB.squaredNorm();
    const Eigen::Vector3d gap = onA - onB;
    // Being normal to ray B follows from the projection above; being normal to ray A as well holds
    // only if the solver picked the closest point.
    EXPECT_LT(std::abs(gap.dot(poses[0].rotation.transpose() * point.normalized())), 1e-12);
    EXPECT_LT(std::abs(gap.dot(rayB.normalized())), 1e-12);
    // Rays that meet would leave a zero gap and pass both checks above without proving anything.
    EXPECT_GT(gap.norm(), 1e-3);
}

struct TwoPoseDerivatives : ::testing::Test {
    // No camera offsets: a change of orientation leaves the centres in place,
    // as the Jacobian assumes.
    TrailScene scene{false};
    std::vector<PoseCameraPair> observations = {{2, 0}, {5, 0}};
    Eigen::Vector2d velocityA{0.3, -0.2}, velocityB{-0.1, 0.4};
    Eigen::Vector2d observationA, observationB;

    void SetUp() override {
        // The stored quaternions have lengths 1.05 and 0.97, so the orientation columns are
        // checked away from unit length too.
        scene.placePose(2, {0, 0, 0}, {0.5, 0.2, 4}, 1.05);
        scene.placePose(5, {0.8, -0.2, 0.3}, {0.3, 0.3, 4}, 0.97);
        const auto poses = scene.cameraPoses(observations);
        const Eigen::Vector3d world(0.4, 0.1, 4.5);
        // If the rays met exactly, derivative terms that scale with the gap between them would
        // vanish and go unchecked.
        observationA = project(poses[0], world) + Eigen::Vector2d(0.003, 0); // skew rays
        observationB = project(poses[1], world);
    }

    // The observations move with the time shift along their velocities.
    Eigen::Vector3d solve(const std::vector<TrailCameraPose> &poses, double timeShift, TwoPoseJacobian *jacobian,
                          bool withTimeShift = true) const {
        // The caller's shift is applied to the observations here, while the velocities go in
        // separately for the analytic time shift column.
        TwoPoseTriangulation request{
            poses[0],  poses[1], observationA + timeShift * velocityA, observationB + timeShift * velocityB,
            velocityA, velocityB};
        request.withJacobian = jacobian != nullptr;
        request.withTimeShift = withTimeShift;
        Eigen::Vector3d point;
        // This has to be EXPECT_TRUE, since the ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(request.triangulate(point, jacobian));
        return point;
    }
};

TEST_F(TwoPoseDerivatives, JacobianMatchesFiniteDifferencesOfTheTrailState) {
    const auto poses = scene.cameraPoses(observations);
    TwoPoseJacobian jacobian;
    const Eigen::Vector3d point = solve(poses, 0, &jacobian);
    // Exact equality is meant: asking for the Jacobian must not change the point at all.
    EXPECT_EQ(solve(poses, 0, nullptr), point);
    const double h = 1e-6;
    for (int camera = 0; camera < 2; ++camera) {
        const int pose = observations[camera].poseNumber;
        for (int j = 0; j < 7; ++j) {
            // Columns 0 to 6 belong to the first pose and 7 to 13 to the second, each with
            // position first and then quaternion w, x, y, z. Camera 1 with j = 4 is column 11, the
            // x component of pose 5's quaternion.
            const int stateIndex = j < 3 ? scene.positionIndex(pose) + j : scene.orientationIndex(pose) + j - 3;
            Eigen::VectorXd plus = scene.state, minus = scene.state;
            plus(stateIndex) += h;
            minus(stateIndex) -= h;
            const Eigen::Vector3d numeric = (solve(scene.cameraPoses(observations, plus), 0, nullptr) -
                                             solve(scene.cameraPoses(observations, minus), 0, nullptr)) /
                                            (2 * h);
            EXPECT_LT((jacobian.col(7 * camera + j) - numeric).norm(), 1e-7 * std::max(1.0, numeric.norm()))
                << "camera " << camera << " parameter " << j;
            // Every pose column moves the point along camera A's ray.
            EXPECT_LT(jacobian.col(7 * camera + j).normalized().cross(point.normalized()).norm(), 1e-9);
        }
    }
    // Column 14 is the time shift: the poses stay fixed and only the observations move.
    const Eigen::Vector3d numeric = (solve(poses, h, nullptr) - solve(poses, -h, nullptr)) / (2 * h);
    EXPECT_LT((jacobian.col(14) - numeric).norm(), 1e-7);
}

TEST_F(TwoPoseDerivatives, TimeShiftColumnIsZeroWhenNotWantedOrNotMoving) {
    const auto poses = scene.cameraPoses(observations);
    TwoPoseJacobian jacobian;
    // The matrix starts without set values, so the column must be written as zero, not merely
    // skipped.
    solve(poses, 0, &jacobian, false);
    EXPECT_EQ(jacobian.col(14), Eigen::Vector3d::Zero());
    velocityA.setZero();
    velocityB.setZero();
    solve(poses, 0, &jacobian, true);
    EXPECT_EQ(jacobian.col(14), Eigen::Vector3d::Zero());
}

} // namespace
