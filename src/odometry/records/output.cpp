/*
 * Fills and converts the record of one odometry step. The setters each write one piece of it, but
 * the acceleration is derived from the orientation and accelerometer biases already stored, so
 * those have to be set first. The trail sits behind a shared pointer, so a write through one
 * output shows in the copies that share it. The free functions translate internal status codes and
 * handle poses as 4x4 matrices.
 */
#include "odometry/records/output.h"

#include "util/base/error.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <stdexcept>

namespace odometry {

void Output::reset() {
    // The assignment from a fresh Output below clears whatever is not saved here, so a field that
    // must survive needs both a save and a restore. Moving the pointers keeps the same cloud, mesh
    // and trail without copying them.
    const int keptNumber = number;
    std::optional<util::GnssConverter> keptOrigin = std::move(globalOrigin);
    const bool keptAligned = globallyAligned;
    std::shared_ptr<std::vector<PointFeature>> keptCloud = std::move(pointCloud);
    std::shared_ptr<const reconstruction::Mesh> keptMap = std::move(mapOutput);
    std::shared_ptr<PoseTrail> keptTrail = std::move(poseTrail);
    *this = Output();
    number = keptNumber;
    globalOrigin = std::move(keptOrigin);
    globallyAligned = keptAligned;
    pointCloud = std::move(keptCloud);
    mapOutput = std::move(keptMap);
    poseTrail = std::move(keptTrail);
}

void Output::setGyroscopeAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal) {
    bias[GYRO_ADDITIVE] = {mean, covarianceDiagonal};
}

void Output::setAccelerometerAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal) {
    bias[ACC_ADDITIVE] = {mean, covarianceDiagonal};
}

void Output::setAccelerometerTransformBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &covarianceDiagonal) {
    bias[ACC_TRANSFORM] = {mean, covarianceDiagonal};
}

void Output::setAccelerationFromReading(const Eigen::Vector3d &accelerometer, double gravity) {
    const Eigen::Matrix3d worldToImu = util::quaternionToRotationMatrix(util::QuaternionWxyz(orientation()));
    // The scale is applied before the bias is subtracted, so the bias is in scaled units. The
    // scale's mean starts at zero, which would cancel the reading altogether until a real one is
    // set.
    const Eigen::Vector3d specificForce =
        biasMeanAccelerometerTransform().cwiseProduct(accelerometer) - biasMeanAccelerometerAdditive();
    // The transpose turns IMU axes into world axes. Level and at rest, with unit scale, no bias
    // and gravity 9.81, a reading of (0, 0, 9.81) gives zero.
    acceleration = (worldToImu.transpose() * specificForce + Eigen::Vector3d(0, 0, -gravity)).cast<float>();
}

const Output::PoseTrailPose &Output::trailEntry(std::size_t i) const {
    if (!poseTrail || i >= poseTrail->size()) throw std::out_of_range("invalid vector subscript");
    return (*poseTrail)[i];
}

void Output::setPoseTrailPose(int index, double time, int frameNumber, const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation) {
    if (!poseTrail || index < 0) return;
    const std::size_t wanted = static_cast<std::size_t>(index) + 1;
    if (poseTrail->size() < wanted) {
        // Filler entries get time 0 and frame number 0 instead of the default -1. An empty trail
        // and index 2 give three entries: 0 and 1 stay zeroed, and 2 is written below.
        PoseTrailPose zero;
        zero.time = 0.0;
        zero.frameNumber = 0;
        poseTrail->resize(wanted, zero);
    }
    poseTrail->back() = PoseTrailPose{time, frameNumber, position, orientation};
}

void Output::updatePoseTrailPose(int index, double time, const Eigen::Vector3d &position,
                                 const Eigen::Vector4d &orientation) {
    if (!poseTrail || index < 0 || static_cast<std::size_t>(index) >= poseTrail->size()) return;
    (*poseTrail)[index] = PoseTrailPose{time, -1, position, orientation};
}

// Unconfirmed tracking (1) still counts as INIT, so callers see TRACKING for status 2 alone.
orvanta::TrackingStatus toApiTrackingStatus(int status) {
    switch (status) {
    case 0:
    case 1: return orvanta::TrackingStatus::INIT;
    case 2: return orvanta::TrackingStatus::TRACKING;
    case 3: return orvanta::TrackingStatus::LOST_TRACKING;
    default: util::throwError("invalid label");
    }
}

orvanta::GnssVioOutputStatus toApiGnssStatus(int globalStatus) {
    switch (globalStatus) {
    case 0:
    case 3: return orvanta::GnssVioOutputStatus::VIO;
    case 1: return orvanta::GnssVioOutputStatus::GNSS;
    case 2: return orvanta::GnssVioOutputStatus::VPS;
    default: util::throwError("invalid label");
    }
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(util::QuaternionWxyz(q));
    m.topRightCorner<3, 1>() = p;
    return m;
}

void transformPose(Eigen::Vector3d &p, Eigen::Vector4d &q, const Eigen::Matrix4d &m) {
    // The product is complete before p and q are overwritten, since both feed it. With t the
    // translation of m, the new p is R(q)·t + p.
    const Eigen::Matrix4d product = poseToMatrix(p, q) * m;
    p = product.topRightCorner<3, 1>();
    q = util::rotationMatrixToQuaternion(product.topLeftCorner<3, 3>());
}

Eigen::Matrix4d inversePoseTimesMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &m) {
    // The comparison is exact: only the all-zero "no pose" marker is caught, as it holds no
    // rotation to invert.
    if (q.isZero(0.0)) return Eigen::Matrix4d::Identity();
    return util::invertTransform(poseToMatrix(p, q)) * m;
}

} // namespace odometry
