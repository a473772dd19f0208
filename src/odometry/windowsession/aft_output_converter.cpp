#include "odometry/windowsession/aft_output_converter.h"

#include "odometry/records/output.h"
#include "odometry/slambridge/slam_key_frame_inputs.h"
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
    AftOutputConverterImpl(double gravity, double followShare, const slam::SlamAft &estimator)
        : gravity(gravity), following{followShare, 0.0}, estimator(estimator) {}

    void reset(Output &output) override { output.reset(); }

    void convert(const slam::Map &vioMap, const slam::KeyFrame &newest, const slam::SlamAft::Sample &imu, bool tracking,
                 bool failed, Output &output) override {
        const bool follows = following.share < 1.0 && tracking && !failed;
        if (follows) {
            follow(vioMap, newest);
        } else {
            alignment.setIdentity();
            lastOutputId = -1;
        }
        const util::SE3d pose = aligned(newest.pose);
        output.time = newest.time;
        output.setPosition(pose.translation());
        output.setOrientation(odometryOrientation(pose));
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
        if (vioMap.hasSpeedAndBias(newest.id)) setMotion(vioMap.speedAndBias(newest.id), pose, imu, output);
        fillPoseTrail(vioMap, newest, output);
        fillPoints(vioMap, newest, output);
    }

    void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) const override {
        position = keyFrame.pose.translation();
        orientation = odometryOrientation(keyFrame.pose);
    }

private:
    // The outputs keep where the window had the key frame output last: the
    // window's move of it since goes into the alignment, which then eases
    // back onto the window by the filter's follow rule. A SLAM answer moves
    // the whole window at once, by its map's noise as much as by the
    // window's drift; followed at once, the outputs step by it.
    void follow(const slam::Map &vioMap, const slam::KeyFrame &newest) {
        const slam::KeyFrame *last = lastOutputId >= 0 ? vioMap.findKeyFrame(lastOutputId, false) : nullptr;
        if (last) {
            alignment = alignment * lastOutputPose.matrix() * last->pose.inverse().matrix();
        } else {
            alignment.setIdentity();
        }
        const odometry::AlignmentStep step =
            odometry::followAlignment(alignment, Eigen::Matrix4d::Identity(), newest.pose.translation(), following);
        alignment = step.alignment;
        lastOutputId = newest.id;
        lastOutputPose = newest.pose;
    }

    // The window's own values pass untouched while the outputs are on it.
    util::SE3d aligned(const util::SE3d &pose) const {
        if (alignment.isIdentity(0.0)) return pose;
        return util::SE3d::fromMatrix(alignment * pose.matrix());
    }

    Eigen::Vector3d alignedPoint(const Eigen::Vector3d &point) const {
        if (alignment.isIdentity(0.0)) return point;
        return alignment.topLeftCorner<3, 3>() * point + alignment.topRightCorner<3, 1>();
    }

    Eigen::Vector3d alignedVector(const Eigen::Vector3d &vector) const {
        if (alignment.isIdentity(0.0)) return vector;
        return alignment.topLeftCorner<3, 3>() * vector;
    }

    void setMotion(const slam::SpeedAndBias &state, const util::SE3d &pose, const slam::SlamAft::Sample &imu,
                   Output &output) const {
        const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
        output.setVelocity(alignedVector(state.velocity));
        output.setVelocityCovariance(Eigen::Matrix3d::Zero());
        output.setAccelerometerAdditiveBias(state.accelerometerBias, zero);
        output.setGyroscopeAdditiveBias(state.gyroscopeBias, zero);
        output.setAccelerometerTransformBias(Eigen::Vector3d::Ones(), zero);
        // In world axes without gravity, like the angular velocity below and
        // the filter back end's.
        output.setAccelerationFromReading(imu.accelerometer.cast<double>(), gravity);
        const Eigen::Vector3d rate = imu.gyroscope.cast<double>() - state.gyroscopeBias;
        output.angularVelocity = (pose.rotationMatrix() * rate).cast<float>();
    }

    void fillPoseTrail(const slam::Map &vioMap, const slam::KeyFrame &newest, Output &output) {
        std::shared_ptr<Output::PoseTrail> trail = trailPool.acquire();
        trail->clear();
        for (const slam::KeyFrame &keyFrame : vioMap.keyFramesReversed()) {
            if (keyFrame.id == newest.id) continue;
            const util::SE3d pose = aligned(keyFrame.pose);
            trail->push_back({keyFrame.time, keyFrame.frameNumber, pose.translation(), odometryOrientation(pose)});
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
            point.position = alignedPoint(vioMap.mapPoint(observation.mapPointId).position);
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
    const odometry::KeyFrameFollowing following;
    const slam::SlamAft &estimator;
    // Window to output coordinates (points); identity unless following.
    Eigen::Matrix4d alignment = Eigen::Matrix4d::Identity();
    // The key frame output last and its pose in the window then.
    int lastOutputId = -1;
    util::SE3d lastOutputPose;
    util::Allocator<Output::PoseTrail> trailPool{"AFT SLAM pose trail store"};
    util::Allocator<std::vector<PointFeature>> pointPool{"AFT SLAM point cloud store"};
};

} // namespace

std::unique_ptr<aft::OutputConverter> buildAftOutputConverter(const Parameters &parameters,
                                                              const slam::SlamAft &estimator) {
    return std::make_unique<AftOutputConverterImpl>(parameters.core.gravity, parameters.slam.windowOutputFollowShare,
                                                    estimator);
}

} // namespace odometry
