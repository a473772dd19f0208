// A triangulated track's Jacobian at the trail poses' first estimates. The
// residual keeps the current estimate; only the linearisation point moves,
// so that every update of a trail pose sees the same heading and
// global-position directions, which vision cannot observe.

#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/update/camera_poses.h"
#include "odometry/update/projection_jacobian.h"
#include "parameters/parameters.h"

#include <utility>

namespace odometry {

void VisualUpdateImplementation::linearizeAtFirstEstimates(const EKF &ekf, const CameraFrameList &frames,
                                                           const VisualUpdateFrame &frame, VisualUpdateAttempt &track) {
    const auto &core = parameters.core;
    if (!core.visualUpdateFirstEstimateJacobians || track.known || track.buildStatus != PROJECTION_VALID ||
        track.modelStatus != MeasurementModelStatus::VALID)
        return;
    // The measurement model reads the work area's camera list, so the first
    // estimates take its place for the triangulation and go back after.
    work.firstEstimatePoses = work.cameraPoses;
    placeAtFirstEstimates(ekf, frames, work.observations, work.firstEstimatePoses);
    std::swap(work.cameraPoses, work.firstEstimatePoses);
    const MeasurementModelStatus status =
        computeMeasurementModel(measuredTrack(track.selectionCode, track.useStereoPoints, true, core.estimateTimeShift),
                                work.firstEstimatePoint);
    std::int32_t buildStatus = PROJECTION_ZERO_DEPTH;
    if (status == MeasurementModelStatus::VALID) {
        const ProjectionJacobianInput input{work.firstEstimatePoint,
                                            work.imageVelocities,
                                            work.cameraPoses,
                                            work.observations,
                                            frame.stateDimension,
                                            !frame.stacking,
                                            -1,
                                            core.estimateTimeShift};
        buildStatus = computeProjectionJacobian(input, work.firstEstimateH, work.firstEstimatePrediction,
                                                ekf.stateIndex(), &work.firstEstimateFactors);
    }
    std::swap(work.cameraPoses, work.firstEstimatePoses);
    const util::ScratchMatrix::View H = work.H.view();
    const util::ScratchMatrix::View firstEstimateH = work.firstEstimateH.view();
    if (buildStatus == PROJECTION_VALID && firstEstimateH.rows() == H.rows() && firstEstimateH.cols() == H.cols()) {
        work.H.view() = firstEstimateH;
        std::swap(work.factors, work.firstEstimateFactors);
        return;
    }
    // Left out: its Jacobian at the current estimates would hand the filter
    // heading information that no sensor gave. Early on, when updates still
    // move the poses by more than the baselines, the first estimates can put
    // the point behind a camera.
    if (status != MeasurementModelStatus::VALID)
        track.modelStatus = status;
    else
        track.buildStatus = buildStatus == PROJECTION_VALID ? PROJECTION_COLUMN_OUTSIDE : buildStatus;
}

} // namespace odometry
