// The linear multi-ray measurement model.

#include "odometry/update/measurement_model.h"

#include "track_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace update_test;

// Without noise the rays pass exactly through the world point, so the least-squares point must be
// that point to rounding (1e-9).
TEST(LinearTriangulation, NoiseFreeRaysMeetAtThePoint) {
    struct Case {
        int poses;
        std::vector<int> stereo;
    };
    // Each case gives the number of poses and those poses that have a second camera, so the tracks
    // have 3, 5 + 2 = 7 and 2 + 2 = 4 rays.
    for (const Case &c : {Case{3, {}}, Case{5, {1, 3}}, Case{2, {0, 1}}}) {
        const TrackScene s(true, c.poses, c.stereo, 0.0);
        TriangulatedPoint result;
        EXPECT_EQ(s.track().triangulateLinear(result), MeasurementModelStatus::VALID);
        EXPECT_LT((result.position - s.world).norm(), 1e-9) << c.poses << " poses";
    }
}

// Two cameras that share a centre but are turned by 0.4 rad about y have crossing rays, so the
// sums can be solved. The only common point is the centre itself, at depth zero in both cameras,
// so the test checks the position and not the status.
TEST(LinearTriangulation, RaysFromOneCentreMeetThere) {
    TrailCameraPose a, b;
    a.center = b.center = {1, 2, 3};
    b.rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const std::vector<TrailCameraPose> poses = {a, b};
    const std::vector<Eigen::Vector2d> points = {{0.1, 0.2}, {-0.3, 0.1}}, velocities(2, Eigen::Vector2d::Zero());
    MeasuredTrack track(points, velocities, poses);
    track.observations = {{1, 0}, {2, 0}};
    TriangulatedPoint result;
    track.triangulateLinear(result);
    EXPECT_LT((result.position - a.center).norm(), 1e-12);
}

// Exactly singular sums: one ray, two identical rays, none.
TEST(LinearTriangulation, ParallelRaysAreDegenerateAndWriteNothing) {
    // Default poses stand at the origin, unrotated. With view points at (0, 0) the rays run along
    // z, one unit apart in the second case, and nothing fixes the point's z.
    TrailCameraPose a, b;
    b.center = {1, 0, 0};
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d::Zero());
    struct Case {
        std::vector<TrailCameraPose> poses;
        std::vector<Eigen::Vector2d> points;
    };
    for (const Case &c : {Case{{a}, {{0, 0}}}, Case{{a, b}, {{0, 0}, {0, 0}}}, Case{{}, {}}}) {
        MeasuredTrack track(c.points, velocities, c.poses);
        TriangulatedPoint result;
        // A value no solution would give by chance: finding it again shows that the degenerate
        // path returns before it writes the result.
        result.position = {7, 7, 7};
        EXPECT_EQ(track.triangulateLinear(result), MeasurementModelStatus::DEGENERATE) << c.poses.size() << " rays";
        EXPECT_EQ(result.position, Eigen::Vector3d(7, 7, 7));
        EXPECT_TRUE(result.positionJacobians.empty());
    }
}

TEST(LinearTriangulation, PointBehindACameraIsReportedWithEverythingWritten) {
    TrackScene s(true, 4, {}, 0.0);
    // One more camera past the point, looking away from it.
    s.scene.placePose(6, {0.3, -0.2, 8.0}, {0.3, -0.2, 20.0});
    // Observations, poses, view points and velocities are matched by index, so the new camera
    // needs an entry in all four. The poses are rebuilt from the longer observation list.
    s.observations.push_back({6, 0});
    s.poses = s.scene.cameraPoses(s.observations);
    // The projection divides by a negative depth, yet the line through this view point still
    // passes through the world point. The solution therefore stays exact and only the depth check
    // fails.
    s.viewPoints.push_back(project(s.poses.back(), s.world));
    s.velocities.push_back({0.1, 0.1});
    TriangulatedPoint result;
    MeasuredTrack track = s.track();
    track.withTimeShift = true;
    EXPECT_EQ(track.triangulateLinear(result), MeasurementModelStatus::BEHIND_CAMERA);
    EXPECT_LT((result.position - s.world).norm(), 1e-9);
    EXPECT_EQ(result.positionJacobians.size(), s.observations.size());
    EXPECT_EQ(result.orientationJacobians.size(), s.observations.size());
    EXPECT_NE(result.timeShiftJacobian, Eigen::Vector3d::Zero());
}

// Moving all camera centres by one vector moves the triangulated point by that same vector, so the
// position derivatives over the track must add up to the identity, noise or not.
TEST(LinearTriangulation, PositionJacobiansSumToIdentity) {
    const TrackScene s(true, 6, {2, 4}, 0.002);
    TriangulatedPoint result;
    s.track().triangulateLinear(result);
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (const Eigen::Matrix3d &j : result.positionJacobians) sum += j;
    EXPECT_LT((sum - Eigen::Matrix3d::Identity()).norm(), 1e-10);
}

TEST(LinearTriangulation, TimeShiftColumnIsExactlyZeroWithoutTimeShift) {
    const TrackScene s(true, 4, {}, 0.002);
    TriangulatedPoint result;
    // Starts from a non-zero value, so the zero expected below must have been written by the call
    // and not left over.
    result.timeShiftJacobian = {1, 2, 3};
    MeasuredTrack track = s.track();
    track.withTimeShift = false;
    track.triangulateLinear(result);
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());
}

TEST(LinearTriangulation, DerivativesMatchFiniteDifferencesOfTheTrailState) {
    const TrackScene s(true, 5, {1, 3}, 0.002);
    TriangulatedPoint result;
    MeasuredTrack track = s.track();
    track.withTimeShift = true;
    ASSERT_EQ(track.triangulateLinear(result), MeasurementModelStatus::VALID);
    TrailScene &scene = const_cast<TrailScene &>(s.scene);
    // The view points stay as measured while the camera poses are rebuilt from the changed state,
    // so the difference shows the effect of the poses alone.
    const std::function<Eigen::Vector3d(const Eigen::VectorXd &)> pointAt = [&](const Eigen::VectorXd &state) {
        const auto poses = scene.cameraPoses(s.observations, state);
        TriangulatedPoint moved;
        s.trackWith(poses, s.viewPoints).triangulateLinear(moved);
        return moved.position;
    };
    for (int pose = 0; pose < 5; ++pose) {
        const Eigen::Matrix<double, 3, 7> analytic = poseDerivative(result, s.observations, pose);
        for (int j = 0; j < 3; ++j) {
            const Eigen::Vector3d numeric = stateDerivative(s.scene.state, s.scene.positionIndex(pose) + j, pointAt);
            EXPECT_LT(columnError(analytic.col(j), numeric), 1e-6) << "pose " << pose << " position " << j;
        }
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector3d numeric = stateDerivative(s.scene.state, s.scene.orientationIndex(pose) + k, pointAt);
            // The model's quaternion derivative holds the camera centres fixed, but these cameras
            // sit away from the IMU and their centres swing as the pose turns. The numeric
            // derivative contains that swing, so centreMotion adds it to the analytic column
            // before the two are compared.
            const Eigen::Vector3d expected =
                analytic.col(3 + k) + centreMotion(result, s.poses, s.observations, pose, k);
            EXPECT_LT(columnError(expected, numeric), 1e-6) << "pose " << pose << " quaternion " << k;
        }
    }
    // For the time shift the poses stay and the view points move by plus and minus h, which gives
    // a central difference.
    const double h = 1e-6;
    TriangulatedPoint plus, minus;
    s.trackWith(s.poses, s.shiftedViewPoints(h)).triangulateLinear(plus);
    s.trackWith(s.poses, s.shiftedViewPoints(-h)).triangulateLinear(minus);
    EXPECT_LT(columnError(result.timeShiftJacobian, (plus.position - minus.position) / (2 * h)), 1e-6);
}

} // namespace
