// The measurement models' shared workspace: its sizes and that, once it has
// grown to the longest track, no track allocates.

#include "odometry/update/measurement_model.h"
#include "odometry/update/projection_jacobian.h"

#include "track_scene.h"

#include "support/allocation_counting.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace update_test;
using odometry::MeasurementModelWorkspace;

// The longest track has two cameras at 20 trail poses and the current one, 42 observations. With
// seven pose derivatives each and one more column that makes 42 * 7 + 1 = 295 columns; the normal
// matrix needs three times as many, 885.
TEST(MeasurementModelWorkspace, SizedForTheLongestTrackOfTheTrail) {
    odometry::Parameters parameters;
    parameters.core.cameraTrailLength = 20;
    const MeasurementModelWorkspace workspace(parameters.core);
    // Equal addresses show that the workspace refers to the caller's parameters, which must
    // therefore outlive it.
    EXPECT_EQ(&workspace.parameters, &parameters.core);
    EXPECT_EQ(workspace.rightSideDerivatives, Eigen::MatrixXd::Zero(3, 295));
    EXPECT_EQ(workspace.normalMatrixDerivatives, Eigen::MatrixXd::Zero(3, 885));
    EXPECT_EQ(workspace.estimateDerivatives.size(), 0);
    EXPECT_TRUE(workspace.stereoPairs.empty());

    parameters.core.cameraTrailLength = -1;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { MeasurementModelWorkspace bad(parameters.core); }),
              "Orvanta error: cameraTrailLength must not be negative, got -1.");
}

// prepareColumns clears only the columns asked for and never narrows the matrix. From 10 columns,
// asking for 6 keeps storage and width and leaves column 6 at its old 4.0, so callers must read
// only the columns they prepared. Asking for 12 widens the matrix, and all of it is zero.
TEST(MeasurementModelWorkspace, PreparedColumnsAreZeroAndNarrowerUseKeepsTheStorage) {
    Eigen::MatrixXd matrix = Eigen::MatrixXd::Constant(3, 10, 4.0);
    const double *storage = matrix.data();
    odometry::prepareColumns(matrix, 6);
    EXPECT_EQ(matrix.data(), storage);
    EXPECT_EQ(matrix.cols(), 10);
    EXPECT_FALSE(matrix.leftCols(6).any());
    EXPECT_EQ(matrix.col(6), Eigen::Vector3d::Constant(4.0));
    odometry::prepareColumns(matrix, 12);
    EXPECT_EQ(matrix.cols(), 12);
    EXPECT_FALSE(matrix.any());
}

// Pins the numeric value of each status and its one-byte size, so reordering the enumerators or
// inserting one in the middle fails here.
TEST(MeasurementModelWorkspace, StatusCodes) {
    using S = odometry::MeasurementModelStatus;
    const std::vector<std::pair<S, int>> codes = {
        {S::VALID, 0},      {S::NOT_TRIANGULATED, 1}, {S::NO_STARTING_POINT, 2}, {S::BEHIND_CAMERA, 3},
        {S::DEGENERATE, 4}, {S::NOT_CONVERGED, 5},    {S::OUTSIDE_DISTANCE, 6},  {S::AT_FIRST_CAMERA, 7}};
    for (const auto &[status, code] : codes) EXPECT_EQ(static_cast<int>(status), code);
    EXPECT_EQ(sizeof(S), 1u);
}

// Stereo points for every pair of the scene, so that fusion has work.
void storeStereoPoints(TrackScene &s) {
    // Writing the bound as a + 1 < size keeps an empty list from wrapping below zero.
    for (std::size_t a = 0; a + 1 < s.observations.size(); ++a) {
        // A stereo pair is two neighbouring observations with the same pose number; the first of
        // the two carries the stereo point.
        if (s.observations[a + 1].poseNumber != s.observations[a].poseNumber) continue;
        TrailCameraPose &camera = s.poses[a];
        // The point in the camera's frame, stored as its view point and inverse depth: (1, 2, 4)
        // becomes (0.25, 0.5, 0.25).
        const Eigen::Vector3d y = camera.rotation * (s.world - camera.center);
        camera.hasStereoPoint = true;
        camera.stereoPoint = Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 1 / y.z());
        camera.stereoPointJacobian.setIdentity();
        camera.stereoPointCovariance = 1e-6 * Eigen::Matrix3d::Identity();
    }
}

TEST(MeasurementModelWorkspace, NoAllocationPerTrackAfterTheLongestTrack) {
    odometry::Parameters parameters;
    MeasurementModelWorkspace workspace(parameters.core);
    std::vector<int> everyPose(21);
    std::iota(everyPose.begin(), everyPose.end(), 0);
    // Two cameras at each of the 20 trail poses and the current pose: the
    // longest track.
    TrackScene longest(true, 21, everyPose, 0.002);
    TrackScene shortTrack(true, 3, {1}, 0.002);
    TrackScene medium(true, 8, {0, 2, 5}, 0.002);
    storeStereoPoints(longest);
    storeStereoPoints(shortTrack);
    storeStereoPoints(medium);
    std::vector<MeasuredTrack> tracks = {longest.track(), shortTrack.track(), medium.track()};
    for (MeasuredTrack &track : tracks) track.withTimeShift = true;
    TriangulatedPoint result;
    // Runs three models on three tracks and counts the valid results, so a full success is 9. The
    // count also shows that no model got by without allocating merely because it gave up early.
    const auto runAll = [&] {
        int valid = 0;
        for (const MeasuredTrack &track : tracks) {
            valid += odometry::triangulateInverseDepthIterative(workspace, track, result) ==
                     odometry::MeasurementModelStatus::VALID;
            valid += odometry::fuseStereoPoints(workspace, track, result) == odometry::MeasurementModelStatus::VALID;
            valid += track.triangulateLinear(result) == odometry::MeasurementModelStatus::VALID;
        }
        return valid;
    };
    // The first run lets the workspace and the result grow to the longest track, which comes
    // first; only the second run is counted.
    EXPECT_EQ(runAll(), 9); // warm-up
    allocation_counting::start();
    const int valid = runAll();
    const long allocations = allocation_counting::stop();
    EXPECT_EQ(valid, 9);
    EXPECT_EQ(allocations, 0);

    // The projection Jacobian keeps its outputs' storage for a repeated shape.
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
    // After runAll, `result` holds the linear point of the last track, medium, so its derivative
    // lists have one entry for each of medium's observations.
    const odometry::ProjectionJacobianInput input{
        result, medium.velocities, medium.poses, medium.observations, 0, true, -1, true};
    const odometry::EKFStateIndex &index = medium.scene.ekf->stateIndex();
    odometry::computeProjectionJacobian(input, jacobian, predicted, index);
    allocation_counting::start();
    EXPECT_EQ(odometry::computeProjectionJacobian(input, jacobian, predicted, index), odometry::PROJECTION_VALID);
    EXPECT_EQ(allocation_counting::stop(), 0);

    // Into storage that only grows, as the visual update keeps it: after the
    // longest track, others of any length allocate nothing, and the values
    // are those of the plain matrices.
    util::ScratchMatrix grownJacobian, grownPredicted;
    // The longest scene comes first, so that the storage reaches its full size before the shorter
    // ones are counted.
    for (TrackScene *scene : {&longest, &shortTrack, &medium, &longest, &shortTrack}) {
        TriangulatedPoint point;
        ASSERT_EQ(scene->track().triangulateLinear(point), odometry::MeasurementModelStatus::VALID);
        const odometry::ProjectionJacobianInput sceneInput{
            point, scene->velocities, scene->poses, scene->observations, 0, true, -1, false};
        // The plain matrices may reallocate when the shape changes, so this reference result is
        // computed before counting starts.
        ASSERT_EQ(odometry::computeProjectionJacobian(sceneInput, jacobian, predicted, index),
                  odometry::PROJECTION_VALID);
        allocation_counting::start();
        const std::int32_t status =
            odometry::computeProjectionJacobian(sceneInput, grownJacobian, grownPredicted, index);
        const long grownAllocations = allocation_counting::stop();
        EXPECT_EQ(status, odometry::PROJECTION_VALID);
        // The longest scene is left out of this check because its first pass has to grow the
        // storage.
        if (scene != &longest) EXPECT_EQ(grownAllocations, 0) << scene->observations.size() << " observations";
        // Exact equality: the kind of storage must not change a single bit of the values, and
        // entries left from a longer track must not show through.
        EXPECT_EQ(grownJacobian.view(), jacobian);
        EXPECT_EQ(grownPredicted.vector(), predicted);
    }
}

} // namespace
