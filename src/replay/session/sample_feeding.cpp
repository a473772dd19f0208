/*
 * Passes the sensor values of one recorded sample on to the session. Values are optional and sent
 * when present, so a sample may lead to several calls or to none. Some values carry a time of
 * their own, which is used in place of the sample's.
 */
#include "replay/session/sample_feeding.h"

#include "api/session/internal_api.h"
#include "util/sensors/lidar_sample.h"

namespace replay {
namespace {

orvanta::Vector3d vector(const odometry::InputSample::Vector3 &v) { return {v[0], v[1], v[2]}; }

} // namespace

void feedSensorSamples(orvanta::Vio &vio, api::InternalAPI *internal, const odometry::InputSample &sample,
                       int triggerTag) {
    const double t = sample.time;
    if (sample.gyroscope) vio.addGyro(t, vector(*sample.gyroscope));
    if (sample.accelerometer) vio.addAcc(t, vector(*sample.accelerometer));
    if (sample.barometer) {
        // A missing temperature is passed on as -1.0.
        vio.addBarometer(t, sample.barometer->pressureHectopascals,
                         sample.barometer->temperatureKelvins.value_or(-1.0));
    }
    if (sample.magnetometer) vio.addMagnetometer(t, vector(*sample.magnetometer));
    if (sample.worldMagneticField) vio.addWorldMagneticField(t, vector(*sample.worldMagneticField));
    if (sample.altitude) vio.addAltitude(t, *sample.altitude);
    if (sample.heading) vio.addHeading(t, *sample.heading);
    if (sample.speed) vio.addSpeed(t, sample.speed->speed, sample.speed->variance);
    if (sample.vpsPoints) vio.addFrameCameraRaysTo3D(t, *sample.vpsPoints, sample.vpsCameraIndex);
    if (sample.vpsWgsPoints) vio.addFrameCameraRaysToWgs(t, *sample.vpsWgsPoints, sample.vpsCameraIndex);
    if (sample.wgsPose) vio.addGlobalPose(*sample.wgsPose);
    if (sample.globalPose) {
        const auto &pose = *sample.globalPose;
        // Uses the pose's own time, not the sample's, and goes in before the position of the same
        // pose.
        if (pose.velocity) vio.addVelocity(pose.time, vector(*pose.velocity), pose.velocityCovariance);
        // With an orientation the fix goes in as a WGS pose, without one as a plain GNSS position;
        // one globalPose never gives both.
        if (pose.orientation) {
            vio.addGlobalPoseWgs(pose.time, pose.coordinates, *pose.orientation, pose.positionCovariance, -1.0);
        } else {
            vio.addGnss(pose.time, pose.coordinates, pose.positionCovariance);
        }
    }
    // Lidar goes through the internal interface; when that is null, the lidar sample is left out.
    if (sample.lidar && internal) {
        util::LidarSample lidar;
        lidar.kind = sample.lidar->model;
        lidar.time = sample.lidar->time;
        internal->addLidar(lidar);
    }
    if (sample.externalPose) {
        vio.addAbsolutePose(sample.externalPose->pose, sample.externalPose->positionCovariance,
                            sample.externalPose->orientationVariance);
    }
    if (sample.externalVelocity) {
        vio.addVelocity(t, vector(sample.externalVelocity->velocity), sample.externalVelocity->covariance);
    }
    // The sample's own tag only tells that there is a trigger; the tag sent on is the caller's
    // argument.
    if (sample.triggerTag >= 1) vio.addTrigger(t, triggerTag);
}

} // namespace replay
