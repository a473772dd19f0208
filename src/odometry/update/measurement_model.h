#ifndef ORVANTA_ODOMETRY_UPDATE_MEASUREMENT_MODEL_H
#define ORVANTA_ODOMETRY_UPDATE_MEASUREMENT_MODEL_H

// The visual measurement model: one feature track seen from several trail
// camera poses becomes a world point with its derivatives by those poses and
// by the camera time shift. Three variants fill the same result: stereo point
// fusion, the iterative inverse-depth model and the linear multi-ray model.
//
// Derivative layout: per observation, 3 columns by the position of its trail
// pose and 4 by that pose's quaternion (w, x, y, z); the time shift apart.
// Observations at one trail pose each carry their share; the projection
// Jacobian adds the shares of a pose.

#include "odometry/records/trail_camera_pose.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace odometry {

struct ParametersCore;

enum class MeasurementModelStatus : std::uint8_t {
    VALID = 0,
    NOT_TRIANGULATED = 1, // the point came from the filter state or the map
    NO_STARTING_POINT = 2,
    BEHIND_CAMERA = 3,
    DEGENERATE = 4,
    NOT_CONVERGED = 5,
    OUTSIDE_DISTANCE = 6, // nearer or farther than the visual update allows
    AT_FIRST_CAMERA = 7,
};

struct TriangulatedPoint {
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world
    // Both empty: the point does not depend on the trail poses. Otherwise one
    // entry per observation.
    std::vector<Eigen::Matrix3d> positionJacobians;
    std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
    Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// One track as the models read it. The observations are held by value; the
// other lists belong to the caller and must outlive the track. Every list has
// one entry per observation, in the same order.
struct MeasuredTrack {
    MeasuredTrack(const std::vector<Eigen::Vector2d> &viewPoints, const std::vector<Eigen::Vector2d> &imageVelocities,
                  const std::vector<TrailCameraPose> &cameraPoses)
        : viewPoints(viewPoints), imageVelocities(imageVelocities), cameraPoses(cameraPoses) {}

    std::vector<PoseCameraPair> observations;
    const std::vector<Eigen::Vector2d> &viewPoints; // normalized image coordinates
    const std::vector<Eigen::Vector2d> &imageVelocities; // normalized units per second
    const std::vector<TrailCameraPose> &cameraPoses;
    // The track store's selection code; 1 is the stereo selection, whose
    // second half repeats the first half's poses through the other camera.
    std::int32_t selectionCode = 0;
    bool useStereoPoints = false;
    bool withDerivatives = true;
    bool withTimeShift = false;
    // With derivatives: a camera centre also moves when its trail pose turns
    // (TrailCameraPose::centerTurn), which makes them exact. Only exact
    // derivatives are blind to a turn of the whole world about the vertical,
    // as first-estimate Jacobians need; without it the centres count as fixed
    // under a change of orientation.
    bool withCenterTurn = false;

    // The point closest to all viewing rays in the least-squares sense, in
    // closed form. VALID, BEHIND_CAMERA (everything written), or DEGENERATE
    // when the rays are (nearly) parallel and the point is not finite
    // (nothing written). Camera centres count as fixed under a change of
    // orientation.
    MeasurementModelStatus triangulateLinear(TriangulatedPoint &result) const;
};

// Storage the models reuse from track to track, so that once it has grown to
// the longest track nothing is allocated per track. Every matrix has three
// rows; a model uses leading columns of it (see prepareColumns). Keeps a
// reference to the core block, which must outlive it.
struct MeasurementModelWorkspace {
    // Sizes the iterative model's matrices for its longest track, two
    // cameras at every trail pose and at the current pose: 14N + 15
    // derivative columns for N = cameraTrailLength, zero-filled. A negative
    // trail length is an error.
    explicit MeasurementModelWorkspace(const ParametersCore &parameters);

    const ParametersCore &parameters;
    // Iterative model: derivatives of the normal equations' right side, of
    // the normal matrix (one 3 x 3 block per column) and of the estimate.
    Eigen::MatrixXd rightSideDerivatives;
    Eigen::MatrixXd normalMatrixDerivatives;
    Eigen::MatrixXd estimateDerivatives;
    // The change of every column of the estimate in one Gauss-Newton step.
    Eigen::MatrixXd stepRightSides;
    // Stereo fusion: derivatives of the weighted sum and of the information
    // sum (one 3 x 3 block per column), the pairs found (observation
    // indices) and their pose numbers, kept sorted.
    Eigen::MatrixXd weightedSumDerivatives;
    Eigen::MatrixXd informationSumDerivatives;
    std::vector<std::array<int, 2>> stereoPairs;
    std::vector<std::int32_t> pairedPoseNumbers;
};

// Zeroes the first `columns` columns of a 3-row workspace matrix. A matrix
// that is too narrow is widened first (its contents are not kept); a wider
// one keeps its storage.
void prepareColumns(Eigen::MatrixXd &matrix, Eigen::Index columns);

// Information-weighted fusion of the stored stereo points of the track's
// stereo pairs (two observations with the same pose number), in inverse-depth
// form in the camera of the first pair's first observation. VALID,
// BEHIND_CAMERA (position written) or DEGENERATE (no pair, or no pair
// contributed; nothing written). The derivatives are always written; camera
// centres count as fixed under a change of orientation unless the track asks
// for their turn (withCenterTurn).
MeasurementModelStatus fuseStereoPoints(MeasurementModelWorkspace &workspace, const MeasuredTrack &track,
                                        TriangulatedPoint &result);

// Gauss-Newton in inverse depth anchored in the first observation's camera,
// started from the two-pose triangulation of the first observation and its
// partner, with the exact derivatives of the returned point carried through
// every step. Every status but NOT_TRIANGULATED and OUTSIDE_DISTANCE can
// occur; with fewer than two observations it is NO_STARTING_POINT, nothing
// written.
MeasurementModelStatus triangulateInverseDepthIterative(MeasurementModelWorkspace &workspace,
                                                        const MeasuredTrack &track, TriangulatedPoint &result);

} // namespace odometry

#endif
