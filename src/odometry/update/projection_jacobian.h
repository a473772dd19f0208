#ifndef ORVANTA_ODOMETRY_UPDATE_PROJECTION_JACOBIAN_H
#define ORVANTA_ODOMETRY_UPDATE_PROJECTION_JACOBIAN_H

// Predicted normalized image coordinates of a track point in every observing
// camera and their Jacobian by the filter state: two rows per observation
// (x first), columns indexed like the state.

#include "odometry/filter/ekf_state_index.h"
#include "odometry/records/trail_camera_pose.h"
#include "odometry/update/measurement_model.h"
#include "util/math/scratch_matrix.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace odometry {

class EKFJacobianFactors;

// All references are read only and must outlive the call.
struct ProjectionJacobianInput {
    // With derivative lists the point depends on every observation's trail
    // pose (and on the time shift); with both lists empty it does not.
    const TriangulatedPoint &point;
    // Per observation, normalized units per second; read for the time-shift column.
    const std::vector<Eigen::Vector2d> &imageVelocities;
    const std::vector<TrailCameraPose> &cameraPoses; // one per observation
    const std::vector<PoseCameraPair> &observations;
    std::int32_t stateDimension = 0; // the width unless compactColumns
    // Only as many columns as the track's pose columns (or its landmark
    // block) reach.
    bool compactColumns = false;
    // First of the point's three state columns when it is a landmark of the
    // filter state; below 1 when it is not.
    std::int32_t landmarkColumn = -1;
    bool timeShiftColumn = false;
};

enum ProjectionJacobianStatus : std::int32_t {
    PROJECTION_VALID = 0,
    PROJECTION_ZERO_DEPTH = 1, // a camera sees the point at depth exactly zero
    PROJECTION_BEHIND_CAMERA = 2,
    // A column the track needs lies outside the matrix: a pose or landmark
    // column beyond the width, or a time-shift column that a compact matrix
    // does not reach or that the state does not have.
    PROJECTION_COLUMN_OUTSIDE = 3,
    // A measured point that the lens model cannot carry back to a pixel
    // (the visual update's lens-weighed noise).
    PROJECTION_OUTSIDE_LENS = 4,
};

// Fills `jacobian` (2n x width, zero where untouched) and `predicted` (2n) for
// the n camera poses and returns a ProjectionJacobianStatus. On a depth
// failure the rows of earlier observations stay written and later ones zero;
// PROJECTION_COLUMN_OUTSIDE is found before anything is written. The outputs
// keep their storage when their shape does not change. Fewer observations
// than camera poses, or non-empty derivative lists shorter than the
// observations, are std::out_of_range ("invalid vector subscript").
std::int32_t computeProjectionJacobian(const ProjectionJacobianInput &input, Eigen::MatrixXd &jacobian,
                                       Eigen::VectorXd &predicted, const EKFStateIndex &stateIndex);
// The same into storage that only grows (the visual update's, whose tracks
// differ in length); `predicted` becomes a column. With `factors`, a valid
// Jacobian is also written in factored form (ekf_jacobian_factors.h): the
// point's derivative by the state as V, the projection's by the point as U,
// each observation's own-pose and time-shift parts as blocks.
std::int32_t computeProjectionJacobian(const ProjectionJacobianInput &input, util::ScratchMatrix &jacobian,
                                       util::ScratchMatrix &predicted, const EKFStateIndex &stateIndex,
                                       EKFJacobianFactors *factors = nullptr);

} // namespace odometry

#endif
