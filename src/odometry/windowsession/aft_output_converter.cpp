#include "odometry/windowsession/aft_output_converter.h"

#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "util/containers/allocator.h"

#include <vector>

namespace odometry {
namespace {

// Odometry outputs read orientations world-to-IMU, scalar first; map poses
// are IMU-to-world.
Eigen::Vector4d odometryOrientation(const util::SE3d &pose) {
    const Eigen::Quaterniond &q = pose.rotation();
    return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z());
}

class AftOutputConverterImpl final : public aft::OutputConverter {
public:
    AftOutputConverterImpl(double gravity, const slam::SlamAft &estimator) : gravity(gravity), estimator(estimator) {}

    void reset(Output &output) override { output.reset(); }

    void convert(const slam::Map &vioMap, const slam::KeyFrame &newest, const slam::SlamAft::Sample &imu, bool tracking,
                 bool failed, Output &output) override {
        output.time = newest.time;
        output.setPosition(newest.pose.translation());
        output.setOrientation(odometryOrientation(newest.pose));
        if (failed) {
            output.status = outputStatus::LOST;
            output.globalStatus = 0;
            return;
        }
        if (!tracking) {
            output.status = outputStatus::NOT_INITIALIZED;
            return;
        }
        output.status = outputStatus::TRACKING;
        if (vioMap.hasSpeedAndBias(newest.id)) setMotion(vioMap.speedAndBias(newest.id), newest, imu, output);
        fillPoseTrail(vioMap, newest, output);
        fillPoints(vioMap, newest, output);
    }

    void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) const override {
        position = keyFrame.pose.translation();
        orientation = odometryOrientation(keyFrame.pose);
    }

private:
    void setMotion(const slam::SpeedAndBias &state, const slam::KeyFrame &newest, const slam::SlamAft::Sample &imu,
                   Output &output) const {
        const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
        output.setVelocity(state.velocity);
        output.setVelocityCovariance(Eigen::Matrix3d::Zero());
        output.setAccelerometerAdditiveBias(state.accelerometerBias, zero);
        output.setGyroscopeAdditiveBias(state.gyroscopeBias, zero);
        output.setAccelerometerTransformBias(Eigen::Vector3d::Ones(), zero);
        // In world axes without gravity, like the angular velocity below and
        // the filter back end's.
        output.setAccelerationFromReading(imu.accelerometer.cast<double>(), gravity);
        const Eigen::Vector3d rate = imu.gyroscope.cast<double>() - state.gyroscopeBias;
        output.angularVelocity = (newest.pose.rotationMatrix() * rate).cast<float>();
    }

    void fillPoseTrail(const slam::Map &vioMap, const slam::KeyFrame &newest, Output &output) {
        std::shared_ptr<Output::PoseTrail> trail = trailPool.acquire();
        trail->clear();
        for (const slam::KeyFrame &keyFrame : vioMap.keyFramesReversed()) {
            if (keyFrame.id == newest.id) continue;
            trail->push_back(
                {keyFrame.time, keyFrame.frameNumber, keyFrame.pose.translation(), odometryOrientation(keyFrame.pose)});
        }
        output.setPoseTrail(std::move(trail));
    }

    void fillPoints(const slam::Map &vioMap, const slam::KeyFrame &newest, Output &output) {
        // The output's previous vector goes back to its pool once released.
        output.pointCloud = pointPool.acquire();
        std::vector<PointFeature> &points = *output.pointCloud;
        points.clear();
        for (const slam::Observation &observation : vioMap.keyFrameObservations(newest.id)) {
            Eigen::Vector2f pixel;
            if (!pixelOf(vioMap, observation, pixel)) continue;
            PointFeature &point = points.emplace_back();
            const int trackId = estimator.trackIdOfMapPoint(observation.mapPointId);
            point.id = trackId > 0 ? trackId : -observation.mapPointId;
            point.status = point.id > 0 ? 1 : 3;
            point.pixelX = pixel.x();
            point.pixelY = pixel.y();
            point.position = vioMap.mapPoint(observation.mapPointId).position;
        }
    }

    // The first measurement's stored point, through its camera's model.
    static bool pixelOf(const slam::Map &vioMap, const slam::Observation &observation, Eigen::Vector2f &pixel) {
        if (observation.measurements.empty()) return false;
        const slam::Observation::Measurement &first = observation.measurements.front();
        if (!vioMap.hasCamera(first.cameraId)) return false;
        const slam::Camera &camera = vioMap.camera(first.cameraId);
        return camera.model && camera.model->distort(Eigen::Vector2f(first.x, first.y), pixel);
    }

    const double gravity;
    const slam::SlamAft &estimator;
    util::Allocator<Output::PoseTrail> trailPool{"AFT SLAM pose trail store"};
    util::Allocator<std::vector<PointFeature>> pointPool{"AFT SLAM point cloud store"};
};

} // namespace

std::unique_ptr<aft::OutputConverter> buildAftOutputConverter(const Parameters &parameters,
                                                              const slam::SlamAft &estimator) {
    return std::make_unique<AftOutputConverterImpl>(parameters.core.gravity, estimator);
}

} // namespace odometry
