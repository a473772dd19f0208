// The absolute pose that SLAM receives for a key frame from a queued
// external pose sample.

#include "odometry/records/output.h"
#include "odometry/sensors/external_pose_settings.h"
#include "odometry/sensors/external_pose_state.h"
#include "tracker/frame/frame.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"
#include "util/math/se3.h"

#include <limits>

namespace odometry {
namespace {

// Carries what the trail lookup yields: the pose time that SLAM's sample will bear, and the motion
// between the sample's instant and that pose.
struct TrailBracket {
    double time; // of the newer pose of the bracket
    util::SE3d delta; // interpolated pose relative to the newer pose
};

// The trail poses i and i - 1 around t, interpolated at t. The fraction and
// the time both refer to the bracket's own two poses.
std::optional<TrailBracket> lookUpTrail(const PoseTrailView &trail, double t) {
    // Index -1 is the current pose and indices from 0 run back in time; a later sample would need
    // extrapolation.
    if (t > trail.poseTime(-1)) return std::nullopt;
    const int n = trail.poseTrailSize();
    int i = 0;
    while (i < n && !(t > trail.poseTime(i))) ++i;
    // The loop's comparison is strict, so a sample exactly at the oldest pose's time also ends
    // here: no older pose is left to pair with it.
    if (i == n) return std::nullopt;
    // For i = 0 this is -1, so the current pose can close the bracket.
    const int newer = i - 1;
    const double ti = trail.poseTime(i);
    const double tNewer = trail.poseTime(newer);
    // With poses at 10.0 and 10.1 s, a sample at 10.025 s gives s = 0.25, a quarter of the way
    // from the older pose; a sample at the newer pose's own time gives 1.
    const double s = tNewer > ti ? (t - ti) / (tNewer - ti) : 0.0;
    const Eigen::Vector3d p = trail.posePosition(i) + s * (trail.posePosition(newer) - trail.posePosition(i));
    const util::QuaternionWxyz q = util::slerp(trail.poseOrientation(i), trail.poseOrientation(newer), s);
    const Eigen::Matrix4d relative =
        poseToMatrix(p, q) * poseToMatrix(trail.posePosition(newer), trail.poseOrientation(newer)).inverse();
    return TrailBracket{tNewer, util::SE3d::fromMatrix(relative)};
}

} // namespace

std::optional<slam::AbsolutePoseSample> computeExternalPoseStateResult(const slam::PoseSample &sample,
                                                                       const PoseTrailView &trail, bool perPoseTimes,
                                                                       const tracker::FrameSet::FrameList &vioFrames,
                                                                       const Parameters &parameters) {
    const ExternalPoseSettings settings = ExternalPoseSettings::fromParameters(parameters);
    // Runs before the trail lookup, so an unknown kind is refused even when the trail does not
    // cover the sample.
    const int kind = ExternalPoseSettings::kindIndex(sample.kind);
    const bool useOrientation = !isPositionOnly(sample) && settings.slamUsesOrientation;
    const std::optional<TrailBracket> bracket = lookUpTrail(trail, sample.time);
    if (!bracket) return std::nullopt;

    slam::AbsolutePoseSample result;
    result.time = bracket->time;
    result.hasOrientation = useOrientation;
    const double positionStd = settings.positionStd[kind];
    // The configured deviation acts as a factor on the sample's covariance: 0.01 turns a variance
    // of 4 into 0.0004.
    result.positionCovariance = sample.positionCovariance * (positionStd * positionStd);
    if (!useOrientation) {
        result.position = sample.position;
        result.orientation = Eigen::Quaterniond::Identity();
        result.orientationCovariance.setZero();
        // The infinite variance marks the identity orientation as a placeholder without
        // information.
        result.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
        return result;
    }
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    if (!perPoseTimes) {
        // Samples used without orientation have returned by now, so they need no camera.
        if (vioFrames.empty() || !vioFrames.front())
            util::throwError("An external pose for SLAM needs the frame set's first camera.");
        // Camera to IMU; as the rightmost factor below it makes the result the camera's pose
        // instead of the IMU's.
        M = vioFrames.front()->imuToCamera().inverse();
    }
    const util::SE3d S = util::SE3d::fromTranslationQuaternion(
        sample.position, util::quaternionFromScalarFirst(util::QuaternionWxyz(sample.orientation)));
    const util::SE3d R = S * bracket->delta.inverse() * util::SE3d::fromMatrix(M);
    result.position = R.translation();
    result.orientation = R.rotation();
    const double orientationStd = settings.orientationStd[kind];
    result.orientationCovariance =
        Eigen::Matrix3d::Identity() * (orientationStd * orientationStd * sample.orientationVariance);
    return result;
}

} // namespace odometry
