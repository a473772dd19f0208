// Projection Jacobian of a track point, alone and at the end of the chain
// trail state -> camera poses -> measurement model -> predicted measurement.

#include "odometry/update/projection_jacobian.h"

#include "odometry/filter/ekf_jacobian_factors.h"

#include "track_scene.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace update_test;
using odometry::computeProjectionJacobian;
using odometry::EKFStateIndex;
using odometry::ProjectionJacobianInput;

struct Output {
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
    std::int32_t status = -1;
};

// Starts from empty matrices on each call, so nothing from an earlier projection can reach the
// result. The status is handed back unchecked, since some tests expect a failure.
Output projectWithJacobian(const ProjectionJacobianInput &input, const EKFStateIndex &stateIndex) {
    Output out;
    out.status = computeProjectionJacobian(input, out.jacobian, out.predicted, stateIndex);
    return out;
}

// Columns of `jacobian` that hold a non-zero entry.
std::vector<int> nonZeroColumns(const Eigen::MatrixXd &jacobian) {
    // Compares with exact zero, so this finds the columns that were written with some value,
    // however small, in ascending order.
    std::vector<int> columns;
    for (int c = 0; c < jacobian.cols(); ++c)
        if (jacobian.col(c).any()) columns.push_back(c);
    return columns;
}

// The Jacobian has two rows per observation. Its width is either the full state or, in compact
// form, just enough columns for the blocks the track touches.
TEST(ProjectionJacobian, Widths) {
    TrackScene s(true, 4, {1}, 0.0);
    const EKFStateIndex &index = s.scene.ekf->stateIndex();
    // First quaternion column of the current pose. Its position is in columns 0 to 2, apart from
    // the quaternion.
    const int ori = index.orientationIndex(-1);
    TriangulatedPoint point;
    point.position = s.world;
    const std::vector<Eigen::Vector2d> velocities(s.poses.size(), Eigen::Vector2d::Zero());
    // Pose number 0 stands for the current pose, seen here by both cameras: two observations, four
    // rows.
    const std::vector<PoseCameraPair> current = {{0, 0}, {0, 1}};
    const auto currentPoses = s.scene.cameraPoses(current);
    const std::vector<TrailCameraPose> none;
    const std::vector<PoseCameraPair> noObservations;
    struct Case {
        const char *name;
        ProjectionJacobianInput input;
        Eigen::Index rows, columns;
    };
    // Four poses and one second camera give 5 observations, so 10 rows. A landmark at column 40
    // takes columns 40 to 42, hence a compact width of 43. The current pose alone ends with its
    // fourth quaternion column, hence ori + 4. No poses at all is a valid, empty result.
    const Case cases[] = {
        {"no poses", {point, velocities, none, noObservations, 157, true, -1, true}, 0, 0},
        {"landmark 40", {point, velocities, s.poses, s.observations, 157, true, 40, true}, 10, 43},
        {"full width", {point, velocities, s.poses, s.observations, 157, false, -1, true}, 10, 157},
        {"current pose only", {point, velocities, currentPoses, current, 157, true, -1, false}, 4, ori + 4},
    };
    for (const Case &c : cases) {
        const Output out = projectWithJacobian(c.input, index);
        EXPECT_EQ(out.status, odometry::PROJECTION_VALID) << c.name;
        EXPECT_EQ(out.jacobian.rows(), c.rows) << c.name;
        EXPECT_EQ(out.jacobian.cols(), c.columns) << c.name;
        EXPECT_EQ(out.predicted.size(), c.rows) << c.name;
    }
    // Pose number 0 writes the current pose's columns and nothing else.
    const Output out = projectWithJacobian(cases[3].input, index);
    // The columns between the position and the quaternion lie inside the compact width but belong
    // to other states, so they must stay zero.
    std::vector<int> expected = {0, 1, 2, ori, ori + 1, ori + 2, ori + 3};
    EXPECT_EQ(nonZeroColumns(out.jacobian), expected);
}

// The cameras look along z from heights 0, 3 and 4 at a point of height 3, so the depths are 3, 0
// and -1. Zero and negative depth have statuses of their own.
TEST(ProjectionJacobian, DepthFailuresStopAtTheFirstBadCamera) {
    const EKFStateIndex index(false, false, true, 5, 0);
    TrailCameraPose front, level, behind;
    level.center = {0, 0, 3}; // sees the point at depth exactly zero
    behind.center = {0, 0, 4};
    const std::vector<PoseCameraPair> observations = {{1, 0}, {2, 0}, {3, 0}};
    const std::vector<Eigen::Vector2d> velocities(3, Eigen::Vector2d::Zero());
    TriangulatedPoint point;
    point.position = {0.5, 0.2, 3};
    struct Case {
        std::vector<TrailCameraPose> poses;
        std::int32_t status;
    };
    // The bad camera is second and a good one follows. The first two rows keep their values, while
    // the last four stay zero, which shows that the loop stops at the failure and does not skip
    // over it.
    for (const Case &c : {Case{{front, level, front}, odometry::PROJECTION_ZERO_DEPTH},
                          Case{{front, behind, front}, odometry::PROJECTION_BEHIND_CAMERA}}) {
        const Output out = projectWithJacobian({point, velocities, c.poses, observations, 51, true, -1, false}, index);
        EXPECT_EQ(out.status, c.status);
        ASSERT_EQ(out.jacobian.rows(), 6);
        EXPECT_TRUE(out.jacobian.topRows(2).any());
        EXPECT_FALSE(out.jacobian.bottomRows(4).any());
        // The first camera's prediction is the point divided by its depth: (0.5 / 3, 0.2 / 3),
        // about (0.167, 0.067).
        EXPECT_TRUE(out.predicted.head(2).isApprox(Eigen::Vector2d(0.5, 0.2) / 3));
        EXPECT_FALSE(out.predicted.tail(4).any());
    }
}

// A point that does not depend on the trail: only the observing cameras'
// own pose blocks, exact for offset cameras (their centres move with the
// orientation), and the landmark block when the point is a landmark.
TEST(ProjectionJacobian, DirectBlocksMatchFiniteDifferences) {
    TrackScene s(true, 5, {0, 3}, 0.0);
    const EKFStateIndex &index = s.scene.ekf->stateIndex();
    const int width = static_cast<int>(index.stateSize());
    TriangulatedPoint point;
    // No derivative lists are set, so the point counts as independent of the trail, and it is
    // moved off the measured one because the derivatives must hold at any point.
    point.position = s.world + Eigen::Vector3d(0.1, -0.05, 0.2);
    // The landmark block begins at column 80, behind all columns compared in the first loop below.
    const ProjectionJacobianInput input{point, s.velocities, s.poses, s.observations, width, false, 80, true};
    const Output out = projectWithJacobian(input, index);
    ASSERT_EQ(out.status, odometry::PROJECTION_VALID);
    // Only the camera poses follow the state here; the point stays where it is. No landmark or
    // time shift is asked for because only the prediction is used.
    const std::function<Eigen::VectorXd(const Eigen::VectorXd &)> predictedAt = [&](const Eigen::VectorXd &state) {
        const auto poses = s.scene.cameraPoses(s.observations, state);
        return projectWithJacobian({point, s.velocities, poses, s.observations, width, false, -1, false}, index)
            .predicted;
    };
    // Goes over every column before the landmark, including those of states the cameras do not
    // depend on, where both sides must be zero.
    for (int c = 0; c < 80; ++c) {
        const Eigen::VectorXd numeric = stateDerivative(s.scene.state, c, predictedAt);
        // The error bound is absolute for small columns and relative for those with a norm above
        // 1.
        EXPECT_LT((out.jacobian.col(c) - numeric).norm(), 1e-7 * std::max(1.0, numeric.norm())) << "column " << c;
    }
    EXPECT_FALSE(out.jacobian.col(index.sft).any()); // no derivative lists: no time-shift entries
    for (int j = 0; j < 3; ++j) {
        // For the landmark block the cameras stand still and the point itself is moved by h along
        // each axis.
        const double h = 1e-6;
        TriangulatedPoint plus = point, minus = point;
        plus.position(j) += h;
        minus.position(j) -= h;
        const Eigen::VectorXd numeric =
            (projectWithJacobian({plus, s.velocities, s.poses, s.observations, width, false, -1, false}, index)
                 .predicted -
             projectWithJacobian({minus, s.velocities, s.poses, s.observations, width, false, -1, false}, index)
                 .predicted) /
            (2 * h);
        EXPECT_LT((out.jacobian.col(80 + j) - numeric).norm(), 1e-7) << "landmark " << j;
    }
}

// A point's derivative lists may be empty, which means it does not move with the trail, or hold
// one entry per observation. Lists full of zeros must give exactly the same Jacobian as empty
// ones.
TEST(ProjectionJacobian, ZeroDerivativeEntriesEqualEmptyListsButAreLengthChecked) {
    TrackScene s(true, 4, {2}, 0.0);
    const EKFStateIndex &index = s.scene.ekf->stateIndex();
    TriangulatedPoint empty, zeros;
    empty.position = zeros.position = s.world;
    zeros.positionJacobians.assign(s.observations.size(), Eigen::Matrix3d::Zero());
    zeros.orientationJacobians.assign(s.observations.size(), Eigen::Matrix<double, 3, 4>::Zero());
    const Output a = projectWithJacobian({empty, s.velocities, s.poses, s.observations, 0, true, -1, false}, index);
    const Output b = projectWithJacobian({zeros, s.velocities, s.poses, s.observations, 0, true, -1, false}, index);
    EXPECT_EQ(a.jacobian, b.jacobian);
    EXPECT_EQ(a.predicted, b.predicted);

    // One entry short of the observations: the list is neither empty nor complete, so the call
    // throws instead of reading past its end.
    zeros.positionJacobians.pop_back();
    EXPECT_EQ(messageOf<std::out_of_range>([&] {
                  projectWithJacobian({zeros, s.velocities, s.poses, s.observations, 0, true, -1, false}, index);
              }),
              "invalid vector subscript");
    // The observations are checked against the poses in the same way: one fewer than there are
    // poses throws too.
    const std::vector<PoseCameraPair> fewer(s.observations.begin(), s.observations.end() - 1);
    EXPECT_EQ(messageOf<std::out_of_range>([&] {
                  projectWithJacobian({empty, s.velocities, s.poses, fewer, 0, true, -1, false}, index);
              }),
              "invalid vector subscript");
}

// Every column the input would write is checked against the width before the outputs are touched,
// so a refused call leaves the caller's matrices as they were.
TEST(ProjectionJacobian, ColumnsOutsideTheMatrixAreRefusedBeforeWriting) {
    TrackScene s(true, 3, {}, 0.0);
    const EKFStateIndex &index = s.scene.ekf->stateIndex();
    // Built without a time-shift block, so an input that asks for the time shift has no column to
    // put it in.
    const EKFStateIndex withoutTimeShift(false, false, false, 20, 0);
    const std::vector<PoseCameraPair> current = {{0, 0}, {0, 1}};
    const auto currentPoses = s.scene.cameraPoses(current);
    TriangulatedPoint point;
    point.position = s.world;
    // Non-zero derivatives make the point depend on the trail and the time shift, so those columns
    // really are needed.
    point.positionJacobians.assign(3, Eigen::Matrix3d::Identity());
    point.orientationJacobians.assign(3, Eigen::Matrix<double, 3, 4>::Ones());
    const int width = static_cast<int>(index.stateSize());
    struct Case {
        const char *name;
        ProjectionJacobianInput input;
        const EKFStateIndex &stateIndex;
    };
    // The landmark case starts at width - 2 and needs three columns, so its last one is column
    // `width`, just past the end. In the last case 30 columns are too few for the trail poses the
    // track observes.
    const Case cases[] = {
        // The time-shift column lies after the current pose's columns.
        {"time shift beyond a compact width",
         {point, s.velocities, currentPoses, current, width, true, -1, true},
         index},
        {"no time-shift block",
         {point, s.velocities, s.poses, s.observations, width, false, -1, true},
         withoutTimeShift},
        {"landmark beyond the state",
         {point, s.velocities, s.poses, s.observations, width, false, width - 2, false},
         index},
        {"trail pose beyond the state", {point, s.velocities, s.poses, s.observations, 30, false, -1, false}, index},
    };
    for (const Case &c : cases) {
        // A 1 x 1 matrix of fives has neither the shape nor the values of a result, so both a
        // resize and a write would show up below.
        Eigen::MatrixXd jacobian = Eigen::MatrixXd::Constant(1, 1, 5);
        Eigen::VectorXd predicted = Eigen::VectorXd::Constant(1, 5);
        EXPECT_EQ(computeProjectionJacobian(c.input, jacobian, predicted, c.stateIndex),
                  odometry::PROJECTION_COLUMN_OUTSIDE)
            << c.name;
        EXPECT_EQ(jacobian, Eigen::MatrixXd::Constant(1, 1, 5)) << c.name;
        EXPECT_EQ(predicted, Eigen::VectorXd::Constant(1, 5)) << c.name;
    }
}

// The factored form sums to the plain Jacobian for every kind of point: one
// that moves with the trail poses (and the time shift), a landmark of the
// state, a fixed map point; with the current pose, whose position and
// quaternion columns lie apart, among the observers.
TEST(ProjectionJacobian, FactorsSumToThePlainJacobian) {
    // The iterative model needs a workspace; it supplies the moving point together with its
    // derivatives by pose and time shift.
    odometry::Parameters parameters;
    odometry::MeasurementModelWorkspace workspace(parameters.core);
    TrackScene s(true, 5, {0, 2, 4}, 0.003);
    const EKFStateIndex &index = s.scene.ekf->stateIndex();
    const int width = static_cast<int>(index.stateSize());
    MeasuredTrack track = s.trackWith(s.poses, s.viewPoints);
    track.withTimeShift = true;
    TriangulatedPoint moving, fixed;
    ASSERT_EQ(odometry::triangulateInverseDepthIterative(workspace, track, moving), MeasurementModelStatus::VALID);
    // Copies the position only. With its derivative lists empty, the same point is then a landmark
    // or a fixed map point, depending on the landmark column given.
    fixed.position = moving.position;
    struct Case {
        const char *name;
        ProjectionJacobianInput input;
        Eigen::Index rank;
    };
    // The rank is the number of columns of U. Whatever reaches the prediction through the point
    // passes through its three coordinates, hence 3 for a moving point or a landmark. A fixed map
    // point has no such part and leaves only the cameras' own blocks, hence 0.
    const Case cases[] = {
        {"moving point", {moving, s.velocities, s.poses, s.observations, width, true, -1, true}, 3},
        {"moving point, full width", {moving, s.velocities, s.poses, s.observations, width, false, -1, true}, 3},
        {"moving point, no time shift", {moving, s.velocities, s.poses, s.observations, width, true, -1, false}, 3},
        {"landmark", {fixed, s.velocities, s.poses, s.observations, width, true, 80, true}, 3},
        {"map point", {fixed, s.velocities, s.poses, s.observations, width, true, -1, true}, 0},
    };
    for (const Case &c : cases) {
        util::ScratchMatrix jacobian, predicted;
        odometry::EKFJacobianFactors factors;
        ASSERT_EQ(computeProjectionJacobian(c.input, jacobian, predicted, index, &factors), odometry::PROJECTION_VALID)
            << c.name;
        const Eigen::MatrixXd H = jacobian.view();
        EXPECT_EQ(factors.U().cols(), c.rank) << c.name;
        ASSERT_EQ(factors.rows(), H.rows()) << c.name;
        ASSERT_EQ(factors.cols(), H.cols()) << c.name;
        // The bound is relative to the largest entry, because the product and the sum of the
        // factored form round differently from the plain Jacobian.
        EXPECT_LT((factors.dense() - H).cwiseAbs().maxCoeff(), 1e-12 * H.cwiseAbs().maxCoeff()) << c.name;
        // The same plain Jacobian as without factors.
        EXPECT_EQ(H, projectWithJacobian(c.input, index).jacobian) << c.name;
    }
}

enum class Model { LINEAR, ITERATIVE, FUSION };

// The whole chain: every column of the state, and the time shift, whose
// column is the prediction's change less the view point's own motion. The
// models hold camera centres fixed under a change of orientation, exact with
// the cameras at the IMU; asked for the centres' turn, the iterative and the
// fusion model are exact with cameras away from it too.
TEST(ProjectionJacobian, ChainFromTrailStateToPredictedMeasurement) {
    odometry::Parameters parameters;
    odometry::MeasurementModelWorkspace workspace(parameters.core);
    struct Case {
        Model model;
        bool offsetCameras;
        bool withCenterTurn;
    };
    const Case cases[] = {{Model::LINEAR, false, false},
                          {Model::ITERATIVE, false, false},
                          {Model::FUSION, false, false},
                          {Model::ITERATIVE, true, true},
                          {Model::FUSION, true, true}};
    for (const Case &c : cases) {
        const Model model = c.model;
        TrackScene s(c.offsetCameras, 5, {0, 2, 4}, 0.003);
        // Stored stereo points for fusion: the view points' own rays at the
        // point's depth, so that each pair's point is its own measurement.
        for (std::size_t a = 0; a + 1 < s.observations.size(); ++a) {
            // Only the first camera of a pair gets a stereo point; its partner is the next
            // observation, with the same pose number.
            if (s.observations[a + 1].poseNumber != s.observations[a].poseNumber) continue;
            TrailCameraPose &camera = s.poses[a];
            // The depth comes from the true point but the ray from the noisy view point, so the
            // stored point is slightly off the world point, as a measurement would be.
            const double depth = (camera.rotation * (s.world - camera.center)).z();
            camera.hasStereoPoint = true;
            // View point and inverse depth: at depth 4 the third entry is 0.25.
            camera.stereoPoint << s.viewPoints[a], 1 / depth;
            // Three rows by four columns: how the stereo point changes with the x and y velocities
            // of the first and then the second camera. The view point follows the first camera;
            // the inverse depth changes by 0.1 times the difference of the x velocities. With x
            // velocities of 0.3 and 0.1 that is 0.02 per unit of time shift.
            camera.stereoPointJacobian << 1, 0, 0, 0, 0, 1, 0, 0, 0.1, 0, -0.1, 0;
            // Inverse depth gets the larger variance, 1e-4 against 1e-6, so the fusion has unequal
            // weights to differentiate through.
            camera.stereoPointCovariance = Eigen::Vector3d(1e-6, 1e-6, 1e-4).asDiagonal();
        }
        // Poses and view points are arguments so that the nominal point, the changed states and
        // the shifted times all go through the same model with the same flags. A model that fails
        // at any of these steps is reported here.
        const auto triangulate = [&](const std::vector<TrailCameraPose> &poses,
                                     const std::vector<Eigen::Vector2d> &points, TriangulatedPoint &result) {
            MeasuredTrack track = s.trackWith(poses, points);
            track.withTimeShift = true;
            track.withCenterTurn = c.withCenterTurn;
            const MeasurementModelStatus status =
                model == Model::LINEAR      ? track.triangulateLinear(result)
                : model == Model::ITERATIVE ? odometry::triangulateInverseDepthIterative(workspace, track, result)
                                            : odometry::fuseStereoPoints(workspace, track, result);
            EXPECT_EQ(status, MeasurementModelStatus::VALID);
        };
        const EKFStateIndex &index = s.scene.ekf->stateIndex();
        const int width = static_cast<int>(index.stateSize());
        TriangulatedPoint point;
        triangulate(s.poses, s.viewPoints, point);
        const Output out =
            projectWithJacobian({point, s.velocities, s.poses, s.observations, width, true, -1, true}, index);
        ASSERT_EQ(out.status, odometry::PROJECTION_VALID);

        // Repeats the chain for a changed state: camera poses, triangulation, then prediction.
        // Unlike in the direct-block test, the point moves along with the cameras.
        const std::function<Eigen::VectorXd(const Eigen::VectorXd &)> predictedAt = [&](const Eigen::VectorXd &state) {
            std::vector<TrailCameraPose> poses = s.scene.cameraPoses(s.observations, state);
            // cameraPoses builds the poses from the state, so the stored stereo points are copied
            // over. They are measurements and must stay fixed while the state changes; without
            // them the fusion would have nothing to fuse.
            for (std::size_t i = 0; i < poses.size(); ++i) {
                poses[i].hasStereoPoint = s.poses[i].hasStereoPoint;
                poses[i].stereoPoint = s.poses[i].stereoPoint;
                poses[i].stereoPointJacobian = s.poses[i].stereoPointJacobian;
                poses[i].stereoPointCovariance = s.poses[i].stereoPointCovariance;
            }
            TriangulatedPoint moved;
            triangulate(poses, s.viewPoints, moved);
            return projectWithJacobian({moved, s.velocities, poses, s.observations, width, true, -1, false}, index)
                .predicted;
        };
        for (int column = 0; column < out.jacobian.cols(); ++column) {
            // This chain does not shift the measurements in time, so a difference over that column
            // would miss their motion. The column is tested on its own below.
            if (column == index.sft) continue;
            const Eigen::VectorXd numeric = stateDerivative(s.scene.state, column, predictedAt);
            EXPECT_LT((out.jacobian.col(column) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
                << "model " << static_cast<int>(model) << (c.offsetCameras ? " offset" : "") << " column " << column;
        }

        // A time shift leaves the camera poses alone and moves the measurements: each view point
        // along its velocity, and each stereo point along the velocities of both its cameras.
        const auto predictedAtShift = [&](double timeShift) {
            std::vector<TrailCameraPose> poses = s.poses;
            for (std::size_t a = 0; a + 1 < poses.size(); ++a) {
                if (!poses[a].hasStereoPoint) continue;
                Eigen::Vector4d velocities;
                // Both velocities of the pair, first camera before second, in the column order of
                // the stereo point's Jacobian.
                velocities << s.velocities[a], s.velocities[a + 1];
                poses[a].stereoPoint += timeShift * poses[a].stereoPointJacobian * velocities;
            }
            TriangulatedPoint moved;
            triangulate(poses, s.shiftedViewPoints(timeShift), moved);
            return projectWithJacobian({moved, s.velocities, poses, s.observations, width, true, -1, false}, index)
                .predicted;
        };
        const double h = 1e-6;
        Eigen::VectorXd numeric = (predictedAtShift(h) - predictedAtShift(-h)) / (2 * h);
        // The measured view points move with the time shift too, so the column holds the change of
        // the prediction relative to them. If a prediction moves by 0.5 per unit of shift and its
        // view point by 0.1, the entry is 0.4.
        for (std::size_t l = 0; l < s.velocities.size(); ++l) numeric.segment<2>(2 * l) -= s.velocities[l];
        EXPECT_LT((out.jacobian.col(index.sft) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
            << "model " << static_cast<int>(model) << " time shift";
    }
}

} // namespace
