#ifndef ORVANTA_ODOMETRY_RECORDS_OUTPUT_H
#define ORVANTA_ODOMETRY_RECORDS_OUTPUT_H

// The result of one odometry step: pose, velocity, uncertainty, biases,
// statuses and the trail of recent camera poses. Back ends fill it, the
// control and the low-latency front end route it, the session converts it.
//
// Orientations are scalar-first quaternions (w, x, y, z) read world-to-IMU,
// like everywhere in util/quaternion.h.

#include "orvanta/types.h"
#include "util/sensors/gnss.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace reconstruction {
struct Mesh;
}

namespace odometry {

class EKF;
class PoseTrailTracks;

// One point of an output point cloud.
struct PointFeature {
    int id = 0;
    int status = 0;
    // Pixel of the latest observation, -1 when there is none.
    float pixelX = -1.0f;
    float pixelY = -1.0f;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Values of `Output::status`.
namespace outputStatus {
constexpr int NOT_INITIALIZED = 0;
constexpr int UNCONFIRMED = 1;
constexpr int TRACKING = 2;
constexpr int LOST = 3;
} // namespace outputStatus

class Output {
public:
    struct PoseTrailPose {
        double time = -1.0;
        int frameNumber = -1;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // All zero means "no pose".
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };
    using PoseTrail = std::vector<PoseTrailPose>;

    // The frame set's input time, or the trigger time.
    double time = 0.0;
    // Frame set number for frame outputs, trigger tag for trigger outputs.
    int number = 0;
    // Pixels; -1 when unknown.
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // 0 not initialised, 1 tracking not yet confirmed, 2 tracking, 3 lost.
    int status = 0;
    // 0 odometry only, 1 aligned to global poses, 2 visual positioning, 3 as 0.
    int globalStatus = 0;
    float trackingQuality = 0.0f;
    std::optional<double> heightAboveGround;
    // Origin of the local east-north-up frame once global inputs fixed one.
    std::optional<util::GnssConverter> globalOrigin;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    bool globallyInitialized = false;
    bool globallyAligned = false;
    std::shared_ptr<std::vector<PointFeature>> pointCloud;
    // The mesh of the last applied SLAM result; null without one.
    std::shared_ptr<const reconstruction::Mesh> mapOutput;
    std::shared_ptr<PoseTrail> poseTrail;
    // The pose moved discontinuously at this output (a correction the
    // low-latency front end must follow at once instead of blending).
    bool poseJump = false;

    // Back to the values of construction, except the number, the origin, the
    // globally-aligned flag and the three shared pointers.
    void reset();

    const PoseTrailPose &pose() const { return currentPose; }
    const Eigen::Vector3d &position() const { return currentPose.position; }
    void setPosition(const Eigen::Vector3d &p) { currentPose.position = p; }
    const Eigen::Vector4d &orientation() const { return currentPose.orientation; }
    void setOrientation(const Eigen::Vector4d &q) { currentPose.orientation = q; }
    int poseFrameNumber() const { return currentPose.frameNumber; }
    void setPoseTime(double t) { currentPose.time = t; }
    void setPoseFrameNumber(int n) { currentPose.frameNumber = n; }

    const Eigen::Vector3d &velocity() const { return velocityMean; }
    void setVelocity(const Eigen::Vector3d &v) { velocityMean = v; }
    const Eigen::Matrix3d &positionCovariance() const { return positionCov; }
    void setPositionCovariance(const Eigen::Matrix3d &c) { positionCov = c; }
    const Eigen::Matrix3d &velocityCovariance() const { return velocityCov; }
    void setVelocityCovariance(const Eigen::Matrix3d &c) { velocityCov = c; }
    // Of the rotation vector θ in world axes with R_world←IMU(true) =
    // Exp(θ) · R_world←IMU(estimate), scaled like the position covariance;
    // zero when the back end does not give one.
    const Eigen::Matrix3d &orientationCovariance() const { return orientationCov; }
    void setOrientationCovariance(const Eigen::Matrix3d &c) { orientationCov = c; }

    const Eigen::Vector3d &biasMeanGyroscopeAdditive() const { return bias[GYRO_ADDITIVE].mean; }
    const Eigen::Vector3d &biasMeanAccelerometerAdditive() const { return bias[ACC_ADDITIVE].mean; }
    const Eigen::Vector3d &biasMeanBma() const { return bias[BMA].mean; }
    const Eigen::Vector3d &biasMeanAccelerometerTransform() const { return bias[ACC_TRANSFORM].mean; }
    const Eigen::Vector3d &biasCovarianceDiagonalGyroscopeAdditive() const { return bias[GYRO_ADDITIVE].variance; }
    const Eigen::Vector3d &biasCovarianceDiagonalAccelerometerAdditive() const { return bias[ACC_ADDITIVE].variance; }
    const Eigen::Vector3d &biasCovarianceDiagonalBma() const { return bias[BMA].variance; }
    const Eigen::Vector3d &biasCovarianceDiagonalAccelerometerTransform() const { return bias[ACC_TRANSFORM].variance; }
    void setGyroscopeAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal);
    void setAccelerometerAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal);
    void setAccelerometerTransformBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal);
    // The acceleration an accelerometer reading implies at this output's
    // orientation and accelerometer biases: world axes, gravity taken out, as
    // the filter's propagation integrates it (zero for a device at rest).
    void setAccelerationFromReading(const Eigen::Vector3d &accelerometer, double gravity);

    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // 0 without a trail. The indexed reads throw std::out_of_range past the end.
    std::size_t poseTrailSize() const { return poseTrail ? poseTrail->size() : 0; }
    double poseTrailTime(std::size_t i) const { return trailEntry(i).time; }
    int poseTrailFrameNumber(std::size_t i) const { return trailEntry(i).frameNumber; }
    const Eigen::Vector3d &poseTrailPosition(std::size_t i) const { return trailEntry(i).position; }
    const Eigen::Vector4d &poseTrailOrientation(std::size_t i) const { return trailEntry(i).orientation; }

    // Grows the trail to index + 1 entries when shorter (new entries zeroed)
    // and writes its last entry; nothing without a trail. Called with 0, 1,
    // 2, ... on an empty trail it writes entry `index`.
    void setPoseTrailPose(int index, double time, int frameNumber, const Eigen::Vector3d &position,
                          const Eigen::Vector4d &orientation);
    // Overwrites entry `index` (frame number -1) when it exists; else nothing.
    void updatePoseTrailPose(int index, double time, const Eigen::Vector3d &position,
                             const Eigen::Vector4d &orientation);

    // Velocity, covariances (the orientation's from the filter's quaternion
    // block, to first order), biases, position and orientation from the
    // filter; the trail vector is emptied and becomes the output's trail;
    // the angular velocity from trail pose 0 to the current pose over the
    // track store's two newest frame times (zero with fewer than two).
    // The pose's time and frame number are not touched.
    void setFromEkf(const EKF &ekf, const PoseTrailTracks &tracks, std::shared_ptr<PoseTrail> trail);

private:
    enum BiasBlock { GYRO_ADDITIVE = 0, ACC_ADDITIVE = 1, BMA = 2, ACC_TRANSFORM = 3, BIAS_BLOCK_COUNT = 4 };
    struct Bias {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Vector3d variance = Eigen::Vector3d::Zero();
    };

    const PoseTrailPose &trailEntry(std::size_t i) const;

    PoseTrailPose currentPose;
    Eigen::Vector3d velocityMean = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCov = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCov = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d orientationCov = Eigen::Matrix3d::Zero();
    Bias bias[BIAS_BLOCK_COUNT];
};

// Odometry status -> public enumerations; other values throw
// "Orvanta error: invalid label".
orvanta::TrackingStatus toApiTrackingStatus(int status);
orvanta::GnssVioOutputStatus toApiGnssStatus(int globalStatus);

// [R(q) p; 0 0 0 1].
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q);
// Replaces the pose by that of poseToMatrix(p, q) · m.
void transformPose(Eigen::Vector3d &p, Eigen::Vector4d &q, const Eigen::Matrix4d &m);
// poseToMatrix(p, q)⁻¹ · m; the identity when q is all zero.
Eigen::Matrix4d inversePoseTimesMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &m);

} // namespace odometry

#endif
