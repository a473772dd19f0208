#ifndef ORVANTA_AFT_IMU_IMU_STATE_STEP_H
#define ORVANTA_AFT_IMU_IMU_STATE_STEP_H

// One sample's update of the pre-integrated state: position offset (0-2),
// orientation x, y, z, w (3-6), velocity (7-9), gyroscope bias (10-12),
// accelerometer bias (13-15). Second order: the readings at the step's two
// ends are averaged (the turn by their mean rate, the acceleration as the
// mean of each end's specific force rotated by that end's orientation), and
// the position moves with the mean velocity over the step. Taking the end
// reading over the whole step and moving the position with the velocity
// before it put every 50 ms link several of its standard deviations off the
// true motion under fast shaking, and the position by about one on a walk.

#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Core>

namespace aft {

struct ImuStateStep {
    Eigen::Vector4d turn; // Exp((mean rate - b_g)·dt)
    Eigen::Matrix3d rotationBefore; // R(q), homogeneous form
    solver::Matrix94<double> rotationBeforeDerivative; // its derivative by q
    Eigen::Matrix3d rotation; // R(q ⊗ turn), homogeneous form
    solver::Matrix94<double> rotationDerivative; // its derivative by q ⊗ turn
    Eigen::Vector3d accelerationBefore; // the step's first specific force less the bias
    Eigen::Vector3d acceleration; // its last specific force less the bias
    Eigen::Matrix<double, 16, 1> next; // the state after the step
};

// rate0/force0: the reading at the step's start; rate/force: at its end.
inline ImuStateStep imuStateStep(const Eigen::Matrix<double, 16, 1> &x, double dt, const Eigen::Vector3d &rate0,
                                 const Eigen::Vector3d &force0, const Eigen::Vector3d &rate,
                                 const Eigen::Vector3d &force, double gravityMagnitude) {
    ImuStateStep s;
    s.turn = solver::quaternionExpWithJacobian((0.5 * (rate0 + rate) - x.segment<3>(10)) * dt);
    const Eigen::Vector4d before = x.segment<4>(3);
    const Eigen::Vector4d after = solver::quaternionMultiply<double>(before, s.turn);
    s.rotationBefore = solver::rotationMatrixWithQuaternionJacobian<double>(before, s.rotationBeforeDerivative);
    s.rotation = solver::rotationMatrixWithQuaternionJacobian<double>(after, s.rotationDerivative);
    s.accelerationBefore = force0 - x.segment<3>(13);
    s.acceleration = force - x.segment<3>(13);
    const Eigen::Vector3d worldAcceleration =
        0.5 * (s.rotationBefore * s.accelerationBefore + s.rotation * s.acceleration) +
        Eigen::Vector3d(0, 0, -gravityMagnitude);
    s.next = x;
    s.next.segment<3>(0) += x.segment<3>(7) * dt + (0.5 * dt * dt) * worldAcceleration;
    s.next.segment<4>(3) = after;
    s.next.segment<3>(7) += worldAcceleration * dt;
    return s;
}

} // namespace aft

#endif
