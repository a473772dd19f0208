// Re-levelling a standing window from the mean of its accelerometer samples.

#include "aft/window/standing_level.h"

#include "slam/map/map.h"
#include "slam/map/map_transforms.h"
#include "util/math/rotation_between.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>

namespace aft {
namespace {

// Turns smaller than this are not worth moving the window for.
constexpr double MIN_TURN_RADIANS = 1e-4;
// Frames the tracker may take to call a standing camera still (it waits for
// a fraction of a second without motion).
constexpr std::uint64_t MAX_UNCONFIRMED_FRAMES = 20;

// A marginal prior or a factor recovered from one is linearised in the
// window's present tilt; turning the window would contradict it.
bool windowTurnable(const slam::Map &map) {
    if (map.hasDensePrior()) return false;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        if (!keyFrame.previous || !map.hasOdometryLink(keyFrame.previous->id, keyFrame.id)) continue;
        if (map.odometryLink(keyFrame.previous->id, keyFrame.id).kind == slam::OdometryLink::VIO_FACTOR) return false;
    }
    return true;
}

class StandingLevelImpl final : public StandingLevel {
public:
    void addSample(const Eigen::Vector3f &specificForce) override {
        if (!standing || !specificForce.allFinite()) return;
        pendingSum += specificForce.cast<double>();
        ++pendingCount;
    }

    bool level(slam::Map &map, bool stationary) override {
        if (!standing) return false;
        ++framesSeen;
        // The tracker calls the camera still only after it has seen no motion
        // for a while: until it first does, the samples wait; a session that
        // is not called still soon did not start standing.
        if (!stationary) {
            if (confirmed || framesSeen > MAX_UNCONFIRMED_FRAMES) standing = false;
            return false;
        }
        confirmed = true;
        sum += pendingSum;
        count += pendingCount;
        pendingSum.setZero();
        pendingCount = 0;
        if (count < 2 || map.keyFrameCount() == 0) return false;
        if (!windowTurnable(map)) {
            standing = false;
            return false;
        }
        const slam::KeyFrame &oldest = *map.keyFrames().begin();
        // What the window takes for the accelerometer's bias is not tilt.
        Eigen::Vector3d force = sum / double(count);
        if (map.hasSpeedAndBias(oldest.id)) force -= map.speedAndBias(oldest.id).accelerometerBias;
        const Eigen::Matrix3d turn = levellingTurn(oldest.pose.rotationMatrix(), force);
        const Eigen::AngleAxisd angle(turn);
        if (!(std::abs(angle.angle()) > MIN_TURN_RADIANS)) return false;
        const Eigen::Vector3d pivot = oldest.pose.translation();
        const util::SE3d move =
            util::SE3d::fromTranslationQuaternion(pivot - turn * pivot, Eigen::Quaterniond(turn).normalized());
        slam::transformMap(map, move);
        for (slam::KeyFrame &keyFrame : map.keyFrames()) {
            keyFrame.odometryPose = slam::transformedPose(move, keyFrame.odometryPose);
        }
        return true;
    }

private:
    bool standing = true;
    // Once the tracker has called the camera still.
    bool confirmed = false;
    std::uint64_t framesSeen = 0;
    // Samples of frames known to stand, and those not yet known to.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    std::uint64_t count = 0;
    Eigen::Vector3d pendingSum = Eigen::Vector3d::Zero();
    std::uint64_t pendingCount = 0;
};

} // namespace

Eigen::Matrix3d levellingTurn(const Eigen::Matrix3d &bodyToWorld, const Eigen::Vector3d &specificForce) {
    const double norm = specificForce.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return Eigen::Matrix3d::Identity();
    // Standing still, the specific force is the body's up axis.
    const Eigen::Vector3d measuredUp = bodyToWorld * (specificForce / norm);
    return util::quaternionFromTwoVectors(measuredUp, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

std::unique_ptr<StandingLevel> StandingLevel::build() { return std::make_unique<StandingLevelImpl>(); }

} // namespace aft
