#ifndef ORVANTA_AFT_IMU_IMU_STATE_STEP_H
#define ORVANTA_AFT_IMU_IMU_STATE_STEP_H

// One sample's update of the pre-integrated state: position offset (0-2),
// orientation x, y, z, w (3-6), velocity (7-9), gyroscope bias (10-12),
// accelerometer bias (13-15). First order: the position moves with the
// velocity before the step, and the velocity with the specific force rotated
// by the orientation after it.

#include "aft/terms/quaternion_helpers.h"

#include <Eigen/Core>

namespace aft {

struct ImuStateStep {
    Eigen::Vector4d turn; // Exp((ω - b_g)·dt)
    Eigen::Matrix3d rotation; // R(q ⊗ turn), homogeneous form
    Matrix94<double> rotationDerivative; // its derivative by the quaternion
    Eigen::Vector3d acceleration; // specific force less the bias
    Eigen::Matrix<double, 16, 1> next; // the state after the step
};

inline ImuStateStep imuStateStep(const Eigen::Matrix<double, 16, 1> &x, double dt, const Eigen::Vector3d &rate,
                                 const Eigen::Vector3d &force, double gravityMagnitude) {
    ImuStateStep s;
    s.turn = quaternionExpWithJacobian((rate - x.segment<3>(10)) * dt);
    const Eigen::Vector4d after = quaternionMultiply<double>(x.segment<4>(3), s.turn);
    s.rotation = rotationMatrixWithQuaternionJacobian<double>(after, s.rotationDerivative);
    s.acceleration = force - x.segment<3>(13);
    s.next = x;
    s.next.segment<3>(0) += x.segment<3>(7) * dt;
    s.next.segment<4>(3) = after;
    s.next.segment<3>(7) += (s.rotation * s.acceleration + Eigen::Vector3d(0, 0, -gravityMagnitude)) * dt;
    return s;
}

} // namespace aft

#endif
