/*
 * Sums IMU steps without knowing the start pose; apply() joins the sums with a start pose and
 * gravity afterwards, so a stored interval can be replayed when its start changes.
 */
#include "odometry/init/take_off_integrator.h"

namespace odometry {

void TakeOffIntegrator::integrate(double dt, const Eigen::Vector3d &a, const Eigen::Vector3d &w) {
    deltaQ = util::propagateQuaternion(w, dt) * deltaQ;
    deltaQ.normalize();
    const Eigen::Matrix3d R = util::quaternionToRotationMatrix(deltaQ);
    // This sum and the next must both use the values from before the step, so that gravity cancels
    // for a body at rest. Two steps of 0.1 s give a timeWeightedSum of 0.01.
    deltaP += dt * deltaV;
    timeWeightedSum += dt * totalTime;
    deltaV += dt * R.transpose() * a;
    totalTime += dt;
}

TakeOffPose TakeOffIntegrator::apply(const TakeOffPose &start, double time, int frameNumber,
                                     const Eigen::Vector3d &gravity) const {
    TakeOffPose pose;
    pose.time = time;
    pose.frameNumber = frameNumber;
    pose.orientation = util::quaternionProduct(deltaQ, start.orientation);
    const Eigen::Matrix3d startRotation = util::quaternionToRotationMatrix(start.orientation);
    pose.position =
        start.position + start.velocity * totalTime + startRotation.transpose() * deltaP + gravity * timeWeightedSum;
    pose.velocity = start.velocity + startRotation.transpose() * deltaV + gravity * totalTime;
    return pose;
}

} // namespace odometry
