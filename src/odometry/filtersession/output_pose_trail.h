#ifndef ORVANTA_ODOMETRY_FILTERSESSION_OUTPUT_POSE_TRAIL_H
#define ORVANTA_ODOMETRY_FILTERSESSION_OUTPUT_POSE_TRAIL_H

// The filter back end's output at a time: the trail of camera poses it
// carries and the pose interpolated within that trail.

#include "odometry/records/output.h"

namespace odometry {

class CoordinateTransformer;
class EKF;
class PoseTrailTracks;

// One trail pose per track-store entry after the first (newest first), in
// map coordinates when a transformer is given; "Orvanta error: x:43" when
// the transformer has no camera matrix yet. Nothing when the output's trail
// already holds that many poses.
void fillOutputPoseTrail(Output &out, const EKF &ekf, const PoseTrailTracks &tracks,
                         const CoordinateTransformer *transformer);

// With a non-empty trail: "Orvanta error: x:1263" when the filter time is not
// valid. With `interpolate` and t before the filter time, the pose is
// interpolated between the trail poses around t (linear position, slerp
// orientation); otherwise the angular velocity is taken over trail pose 1.
void placeOutputAt(Output &out, const EKF &ekf, double t, bool interpolate);

} // namespace odometry

#endif
