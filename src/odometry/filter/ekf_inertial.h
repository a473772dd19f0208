#ifndef ORVANTA_ODOMETRY_FILTER_EKF_INERTIAL_H
#define ORVANTA_ODOMETRY_FILTER_EKF_INERTIAL_H

// The filter's time update over the core of the state (everything before the
// camera-pose trail). Compiled for the six core sizes the layout can produce,
// with fixed-size matrices, so that a prediction allocates nothing.

#include "odometry/filter/ekf_state_index.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

class EKFInertial {
public:
    virtual ~EKFInertial() = default;

    // One step of length dt: moves the core of x and transforms P as
    // diag(F, I) P diag(F, I)ᵀ + G Q Gᵀ. While `stationary` and the
    // stationary prediction is enabled, the state stays as it is and only the
    // bias noise is added.
    virtual void predict(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary,
                         Eigen::VectorXd &x, Eigen::MatrixXd &P, const EKFStateIndex &index) = 0;

    // D × D identity with F of the last prediction in the core block
    // (zeros there before the first prediction).
    virtual Eigen::MatrixXd transitionMatrix() const = 0;

    // With first-estimate Jacobians: the core state the last moving step
    // left, before updates moved it, is where the next step's transition
    // starts. A new start forgets it; a rigid change of world coordinates
    // (positions and velocity p ← M p + offset, quaternions q ← E q) moves it
    // with the state. No effect with the key off.
    virtual void forgetFirstEstimate() = 0;
    // Position and orientation of the first estimate, when there is one: the
    // current pose's linearisation point, which the visual update's
    // first-estimate Jacobians must share.
    virtual bool firstEstimatePose(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                                   const EKFStateIndex &index) const = 0;
    virtual void moveFirstEstimate(const Eigen::Matrix3d &M, const Eigen::Matrix4d &E, const Eigen::Vector3d &offset,
                                   const EKFStateIndex &index) = 0;
};

// For a core of `coreSize` values (the trail's first index); the covariance
// gives the full state size. The record must outlive the result.
std::unique_ptr<EKFInertial> buildEKFInertial(int coreSize, const Parameters &parameters,
                                              const Eigen::MatrixXd &covariance);

} // namespace odometry

#endif
