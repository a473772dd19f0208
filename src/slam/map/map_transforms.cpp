#include "slam/map/map_transforms.h"

#include "slam/map/map.h"
#include "util/math/quaternion.h"
#include "util/math/rotation_between.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace slam {
namespace {

// Below this squared norm a summed direction or a quaternion carries no
// usable rotation.
constexpr double DEGENERATE_SQUARED_NORM = 1e-6;

Eigen::Matrix3d rotationOf(const util::SE3d &pose) { return pose.rotationMatrix(); }

// The rotation that takes the newest key frame's map orientation onto its
// odometry orientation.
Eigen::Quaterniond newestKeyFrameCorrection(const Map &map) {
    const KeyFrame &newest = *map.keyFramesReversed().begin();
    const Eigen::Matrix3d m = rotationOf(newest.odometryPose) * rotationOf(newest.pose).transpose();
    return util::quaternionFromScalarFirst(util::rotationBlockToQuaternionWxyz<double>(m));
}

// The shortest rotation that takes the mean down direction the map poses
// imply onto the down direction; false when the directions cancel out.
bool gravityCorrection(const Map &map, Eigen::Quaterniond &q) {
    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        sum += rotationOf(keyFrame.pose) * rotationOf(keyFrame.odometryPose).transpose() * down;
    }
    if (sum.squaredNorm() < DEGENERATE_SQUARED_NORM) return false;
    // Scaled by the largest component first so that the norm cannot overflow.
    sum /= sum.cwiseAbs().maxCoeff();
    sum.normalize();
    // Eigen picks an axis perpendicular to both for nearly opposite vectors.
    q = util::quaternionFromTwoVectors(sum, down);
    return true;
}

util::SE3d movedPose(const util::SE3d &transform, const Eigen::Matrix3d &rotation, const util::SE3d &pose) {
    return util::SE3d::fromTranslationQuaternion(rotation * pose.translation() + transform.translation(),
                                                 util::quaternionProduct(transform.rotation(), pose.rotation()));
}

} // namespace

util::SE3d transformedPose(const util::SE3d &transform, const util::SE3d &pose) {
    return movedPose(transform, transform.rotationMatrix(), pose);
}

void transformMap(Map &map, const util::SE3d &transform) {
    const Eigen::Matrix3d rotation = transform.rotationMatrix();
    for (KeyFrame &keyFrame : map.keyFrames()) {
        keyFrame.pose = movedPose(transform, rotation, keyFrame.pose);
        if (map.hasSpeedAndBias(keyFrame.id)) {
            SpeedAndBias &speedAndBias = map.speedAndBias(keyFrame.id);
            speedAndBias.velocity = rotation * speedAndBias.velocity;
        }
    }
    for (MapPoint &point : map.mapPoints()) point.position = rotation * point.position + transform.translation();
}

bool realignMap(Map &map, bool useNewestKeyFrame, double thresholdDegrees) {
    if (map.keyFrameCount() == 0) return false;
    Eigen::Quaterniond q;
    if (useNewestKeyFrame) {
        q = newestKeyFrameCorrection(map);
    } else if (!gravityCorrection(map, q)) {
        return false;
    }
    // A NaN in one pose would otherwise be spread over the whole map.
    if (!q.coeffs().allFinite() || q.coeffs().squaredNorm() < DEGENERATE_SQUARED_NORM) return false;
    q.normalize();
    const Eigen::Matrix3d r = util::unitQuaternionToRotationMatrix(q);
    // Clamped: rounding may push the cosine of a zero angle just above 1.
    const double cosine = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
    const double angleDegrees = std::acos(cosine) * 180.0 / M_PI;
    if (thresholdDegrees > angleDegrees) return false;
    transformMap(map, util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), q));
    return true;
}

} // namespace slam
