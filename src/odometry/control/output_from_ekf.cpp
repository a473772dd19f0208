// Output::setFromEkf: the output record filled from the filter and the
// pose-trail track store, for the filter back end.

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "util/math/quaternion.h"

namespace odometry {

void Output::setFromEkf(const EKF &ekf, const PoseTrailTracks &tracks, std::shared_ptr<PoseTrail> trail) {
    setVelocity(ekf.velocity());
    setPositionCovariance(ekf.positionCovariance());
    setVelocityCovariance(ekf.velocityCovariance());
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
