#ifndef ORVANTA_ODOMETRY_INIT_TAKE_OFF_INTEGRATOR_H
#define ORVANTA_ODOMETRY_INIT_TAKE_OFF_INTEGRATOR_H

// IMU integration between two frames, relative to the pose at the first:
// rotation Δq and velocity and position changes Δv, Δp accumulated in the
// body frame of that start pose, gravity left out (added when applied).

#include "util/math/quaternion.h"

#include <Eigen/Core>

namespace odometry {

struct TakeOffPose {
    double time = 0.0;
    int frameNumber = -1;
    util::QuaternionWxyz orientation = util::QuaternionWxyz(1, 0, 0, 0); // world to IMU
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

class TakeOffIntegrator {
public:
    void reset() { *this = TakeOffIntegrator(); }

    // One step with bias-corrected specific force a and rate w.
    void integrate(double dt, const Eigen::Vector3d &a, const Eigen::Vector3d &w);

    // The pose reached from `start` (at rest or moving) under gravity g.
    // Δv and Δp are in the start body frame, so they are rotated to the world
    // with the start rotation.
    TakeOffPose apply(const TakeOffPose &start, double time, int frameNumber, const Eigen::Vector3d &gravity) const;

    double duration() const { return totalTime; }

private:
    double totalTime = 0.0;
    double timeWeightedSum = 0.0; // Σ (time so far × step), for the gravity term
    util::QuaternionWxyz deltaQ = util::QuaternionWxyz(1, 0, 0, 0);
    Eigen::Vector3d deltaV = Eigen::Vector3d::Zero();
    Eigen::Vector3d deltaP = Eigen::Vector3d::Zero();
};

} // namespace odometry

#endif
