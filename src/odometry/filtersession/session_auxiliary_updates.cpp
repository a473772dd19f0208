// The filter back end's non-visual measurement updates. Each applies to the
// trail pose nearest the measurement time, or to the current pose.

#include "odometry/filter/ekf_pose_overwrite.h"
#include "odometry/filtersession/session_implementation.h"
#include "odometry/measurements/magnetometer_debug.h"
#include "odometry/records/debug_api.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include <Eigen/Geometry>

#include <cmath>

namespace odometry {

// Corrects the Kalman filter with external poses, magnetometer, heading, velocity, speed and
// altitude readings. A handler that needs a past pose asks vioAdapter for its trail index, and the
// correction it makes is then reported through publishUpdate, which does nothing without a
// connected publisher. Where a pose is overwritten instead of corrected, the tracking quality's
// trail history is cleared as well, because it was gathered on the old pose. feedBarometer runs
// the other way and gives the barometer a reference altitude taken from the filter's position.
DebugPublisher *SessionImpl::debugPublisher() const {
    return context->debugAPI ? context->debugAPI->publisher : nullptr;
}

void SessionImpl::publishUpdate(DebugPublisher::Update kind, double time) const {
    if (DebugPublisher *publisher = debugPublisher()) publisher->onUpdate(kind, time);
}

// Overwrites run before the measurement updates, so that an update in the same result corrects the
// new pose and is not wiped out by it. Each rotation step reads the position back from the filter
// and so keeps one set just above.
void SessionImpl::applyExternalPoseStateResult(const ExternalPoseState::Result &r) {
    const int i = vioAdapter->nearestPoseIndex(r.time, 0.0).second;
    bool poseReset = false;
    if (r.setPosition) {
        overwritePose(*ekf, r.position, ekf->poseOrientation(i), i);
        poseReset = true;
    }
    if (r.setHorizontalPosition) {
        Eigen::Vector3d position = ekf->position();
        position.x() = r.x;
        position.y() = r.y;
        overwritePose(*ekf, position, ekf->poseOrientation(i), i);
        poseReset = true;
    }
    if (r.rotateYaw) {
        const Eigen::Matrix3d yaw = Eigen::AngleAxisd(r.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Matrix3d m = util::quaternionToRotationMatrix(util::QuaternionWxyz(ekf->poseOrientation(i)));
        // Multiplying on the right applies the yaw about the z axis first and the pose's existing
        // rotation after it.
        overwritePose(*ekf, ekf->posePosition(i), util::rotationMatrixToQuaternion(Eigen::Matrix3d(m * yaw)), i);
        poseReset = true;
    }
    if (r.setOrientation) {
        overwritePose(*ekf, ekf->posePosition(i), r.orientation, i);
        poseReset = true;
    }
    if (r.positionUpdate) {
        // The horizontal form passes on x, y and their 2x2 covariance block, leaving the height
        // and its cross terms out of the update.
        if (r.horizontal && settings.horizontalGlobalPositionOnly)
            ekf->horizontalPositionUpdate(r.updatePosition.head<2>(), r.positionCovariance.topLeftCorner<2, 2>(), i);
        else
            ekf->positionUpdate(r.updatePosition, r.positionCovariance, i);
        publishUpdate(DebugPublisher::Update::EXTERNAL_POSITION, r.time);
    }
    if (r.altitudeUpdate) {
        ekf->altitudeUpdate(static_cast<float>(r.altitude), r.altitudeStd, i);
        publishUpdate(DebugPublisher::Update::ALTITUDE, r.time);
    }
    if (r.orientationUpdate) {
        ekf->orientationUpdate(r.updateOrientation, r.orientationVariance, i);
        publishUpdate(DebugPublisher::Update::EXTERNAL_ORIENTATION, r.time);
    }
    if (poseReset) context->trackingQuality->clearTrailHistory();
}

void SessionImpl::magnetometerUpdate(const CalibratedMagnetometerSample &sample) {
    const auto [valid, r] = vioAdapter->nearestPoseIndex(sample.time, 0.0);
    if (!valid) return;
    // Published before the update, so the debug record shows the bias and orientation that the
    // update starts from.
    if (DebugPublisher *publisher = debugPublisher()) {
        publishMagnetometerDebug(*publisher, sample, ekf->biasBma(), ekf->poseOrientation(r),
                                 settings.magneticDeclinationDegrees);
    }
    ekf->magnetometerHeadingUpdate(sample.field, sample.declinationDegrees,
                                   magnetometerUncertainty->uncertainty(sample.time), r);
    publishUpdate(DebugPublisher::Update::MAGNETOMETER, sample.time);
}

void SessionImpl::headingUpdate(const HeadingSample &sample) {
    const auto [valid, r] = vioAdapter->nearestPoseIndex(sample.time, 0.0);
    if (!valid) return;
    // An empty answer means there is nothing to apply. Otherwise the heading state chooses between
    // replacing the orientation, with the position kept, and an ordinary weighted update.
    const std::optional<HeadingMeasurement> answer = headingState->process(sample, ekf->poseOrientation(r));
    if (!answer) return;
    if (answer->reinitialize) {
        overwritePose(*ekf, ekf->posePosition(r), answer->orientation, r);
        context->trackingQuality->clearTrailHistory();
    } else {
        ekf->headingUpdate(answer->heading, answer->variance, r);
    }
    publishUpdate(DebugPublisher::Update::HEADING, sample.time);
}

void SessionImpl::velocityUpdate(const VelocitySample &sample) {
    if (settings.velocityOnlyWhenNotTracking && context->trackingQuality->trackingStatus() == 2) return;
    const double u = velocityUncertainty->uncertainty(sample.time);
    // The uncertainty scales a covariance: a factor of 4 doubles the standard deviations.
    ekf->velocityUpdate(sample.velocity, u * sample.covariance);
    velocityNotYetUpdated = false;
    publishUpdate(DebugPublisher::Update::VELOCITY, sample.time);
}

void SessionImpl::speedUpdate(const SpeedSample &sample) {
    double u = speedUncertainty->uncertainty(sample.time);
    // A standard deviation of zero or less counts as not given and leaves the model's value alone;
    // with a model value of 2, a sample's 0.5 gives 1.
    if (sample.standardDeviation > 0.0) u *= sample.standardDeviation;
    ekf->updateSpeed(sample.speed, u);
    publishUpdate(DebugPublisher::Update::SPEED, sample.time);
}

void SessionImpl::processCalibratedAltitudeSample(const AltitudeSample &a,
                                                  const std::optional<util::GnssConverter> &gnss) {
    const auto [valid, r] = vioAdapter->nearestPoseIndex(a.time, 1.0);
    if (!valid) return;
    double z = a.altitude;
    if (settings.altitudeThroughWgs && gnss) {
        if (!globallyAligned && !settings.requireGlobalAlignment) return;
        // The ENU plane is tangent to the Earth at its origin, so z and altitude drift apart with
        // distance, by roughly 8 m at 10 km. Swapping the altitude in at the pose's own WGS
        // location and converting back gives the z that belongs there.
        orvanta::WgsCoordinates wgs = gnss->enuToWgs(vioAdapter->posePosition(r));
        wgs.altitude = a.altitude;
        z = gnss->wgsToEnu(wgs).z();
    }
    // The model's value is a variance here and altitudeUpdate takes a standard deviation: 4 is
    // passed as 2.
    ekf->altitudeUpdate(static_cast<float>(z), std::sqrt(altitudeUncertainty->uncertainty(a.time)), r);
    publishUpdate(DebugPublisher::Update::ALTITUDE, a.time);
}

void SessionImpl::feedBarometer(const SyncedSample &sample, const std::optional<util::GnssConverter> &gnss) {
    if (!barometer) return;
    if (settings.takeOffInitialization && !barometer->hasReference()) {
        const double z = ekf->position().z();
        // The lowest height is followed even for samples without a barometer reading. With a
        // minimum of -0.5 and a required rise of 2, calibration waits until z reaches 1.5.
        altitudeMinimum = altitudeMinimum ? std::min(*altitudeMinimum, z) : z;
        if (*altitudeMinimum + settings.barometerCalibrationRise > z) return;
    }
    if (!sample.barometer && !sample.altitude) return;
    if (barometer->hasReference()) return;
    if (!settings.takeOffInitialization && !settings.barometerCalibration) return;
    if (!context->trackingQuality->isTrackingOrDegraded()) return;
    const auto [valid, r] = vioAdapter->nearestPoseIndex(sample.imu.time, 1.0);
    if (!valid) return;
    const Eigen::Vector3d p = vioAdapter->posePosition(r);
    // With a GNSS converter the reference is a WGS altitude, otherwise the odometry's own z.
    const double reference = gnss ? gnss->enuToWgs(p).altitude : p.z();
    barometer->addReferenceAltitude(reference, sample.imu.time, -1.0,
                                    BarometerCalibration::ReferenceKind::GNSS_OR_ODOMETRY);
}

} // namespace odometry
