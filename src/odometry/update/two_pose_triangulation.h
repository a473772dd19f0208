#ifndef ORVANTA_ODOMETRY_UPDATE_TWO_POSE_TRIANGULATION_H
#define ORVANTA_ODOMETRY_UPDATE_TWO_POSE_TRIANGULATION_H

// A track's point on the viewing ray of camera A, at the depth where that ray
// comes closest to the ray of camera B, optionally with its derivatives by
// both trail poses and the camera time shift.

#include "odometry/records/trail_camera_pose.h"

#include <Eigen/Core>

namespace odometry {

// Columns: camera A's centre (3), A's trail quaternion w, x, y, z (4),
// camera B's centre (3), B's quaternion (4), the camera time shift (1).
using TwoPoseJacobian = Eigen::Matrix<double, 3, 15>;

// A request the caller fills on its stack, e.g.
//   TwoPoseTriangulation request{poseA, poseB, observationA, observationB};
// The poses are referred to, not copied. Of each pose only the centre, the
// rotation and its quaternion derivatives are read.
struct TwoPoseTriangulation {
    const TrailCameraPose &poseA;
    const TrailCameraPose &poseB;
    // Normalized image coordinates in each camera.
    Eigen::Vector2d observationA = Eigen::Vector2d::Zero();
    Eigen::Vector2d observationB = Eigen::Vector2d::Zero();
    // Normalized units per second; read only for the time-shift column.
    Eigen::Vector2d imageVelocityA = Eigen::Vector2d::Zero();
    Eigen::Vector2d imageVelocityB = Eigen::Vector2d::Zero();
    bool withJacobian = false;
    // Without it the time-shift column is zero.
    bool withTimeShift = false;

    // The point in camera A's coordinates. False, with nothing written, when
    // the camera centres are less than 1 mm apart along each of camera A's
    // axes. The depth's sign is not checked: parallel rays give the
    // minimum-norm answer (0, 0, 0), a point behind camera A a negative depth.
    // `jacobian` is written when withJacobian is set and it is not null. The
    // centres are held fixed under a change of orientation.
    bool triangulate(Eigen::Vector3d &point, TwoPoseJacobian *jacobian = nullptr) const;
};

} // namespace odometry

#endif
