/*
 * Copies the whole state, changes the one pose in the copy and hands it back through setState, so
 * a replaced pose passes the same path as any other state overwrite.
 */
#include "odometry/filter/ekf_pose_overwrite.h"

#include "odometry/filter/ekf.h"
#include "util/base/error.h"

namespace odometry {

void overwritePose(EKF &ekf, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int i) {
    if (i < -1 || i >= ekf.camPoseCount()) util::throwError("No filter pose %d to overwrite.", i);
    const double norm = orientation.norm();
    // The negated comparison also refuses a NaN norm, which norm <= 0 would let through.
    if (!(norm > 0.0) || !position.allFinite() || !orientation.allFinite())
        util::throwError("A filter pose cannot be overwritten with a non-finite or zero orientation.");
    const EKFStateIndex &index = ekf.stateIndex();
    Eigen::VectorXd state = ekf.stateRef();
    state.segment<3>(index.positionIndex(i)) = position;
    state.segment<4>(index.orientationIndex(i)) = orientation / norm;
    ekf.setState(state);
}

} // namespace odometry
