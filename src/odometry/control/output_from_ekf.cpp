// Output::setFromEkf: the output record filled from the filter and the
// pose-trail track store, for the filter back end.

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "util/math/quaternion.h"

namespace odometry {
namespace {

// With q world-to-IMU, R(q_true) = R(q) Exp(-θ) gives q_true = q ⊗ [1, -θ/2]
// to first order, so θ = -2 · vec(q* ⊗ δq) for a quaternion error δq.
Eigen::Matrix3d rotationVectorCovariance(const Eigen::Vector4d &q, const Eigen::Matrix4d &quaternionCovariance) {
    const Eigen::Matrix<double, 3, 4> jacobian =
        2.0 * util::leftProductMatrix(util::quaternionConjugate(q)).bottomRows<3>();
    return jacobian * quaternionCovariance * jacobian.transpose();
}

} // namespace

void Output::setFromEkf(const EKF &ekf, const PoseTrailTracks &tracks, std::shared_ptr<PoseTrail> trail) {
    setVelocity(ekf.velocity());
    setPositionCovariance(ekf.positionCovariance());
    setVelocityCovariance(ekf.velocityCovariance());
    const int ori = ekf.stateIndex().orientationIndex(-1);
    setOrientationCovariance(rotationVectorCovariance(ekf.orientation(), ekf.covarianceRef().block<4, 4>(ori, ori)));
    setGyroscopeAdditiveBias(ekf.biasGyroscopeAdditive(), ekf.biasGyroscopeAdditiveVariance());
    setAccelerometerAdditiveBias(ekf.biasAccelerometerAdditive(), ekf.biasAccelerometerAdditiveVariance());
    bias[BMA].mean = ekf.biasBma();
    bias[BMA].variance = ekf.biasBmaVariance();
    setAccelerometerTransformBias(ekf.biasAccelerometerTransform(), ekf.biasAccelerometerTransformVariance());
    setPosition(ekf.position());
    setOrientation(ekf.orientation());
    if (trail) trail->clear();
    setPoseTrail(std::move(trail));
    if (tracks.entryCount() < 2) {
        angularVelocity.setZero();
    } else {
        const double dt = tracks.frameTime(0) - tracks.frameTime(1);
        angularVelocity = util::angularVelocity(ekf.poseOrientation(0), ekf.orientation(), dt).cast<float>();
    }
}

} // namespace odometry
