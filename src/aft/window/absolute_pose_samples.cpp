// Attaching an absolute pose input to the key frame that follows its time.

#include "aft/window/absolute_pose_alignment.h"
#include "aft/window/absolute_pose_settings.h"
#include "slam/map/map.h"
#include "util/math/quaternion.h"

#include <limits>

namespace aft {
namespace {

// Eigen's coefficient vector is x, y, z, w, so the scalar-first order is built from the named
// accessors.
util::QuaternionWxyz wxyzOf(const Eigen::Quaterniond &q) { return util::QuaternionWxyz(q.w(), q.x(), q.y(), q.z()); }

// Translation linear, orientation spherical; lambda 0 is `older`.
util::SE3d interpolate(const util::SE3d &older, const util::SE3d &newer, double lambda) {
    const Eigen::Vector3d translation = (1.0 - lambda) * older.translation() + lambda * newer.translation();
    const util::QuaternionWxyz q = util::slerp(wxyzOf(older.rotation()), wxyzOf(newer.rotation()), lambda);
    // The Eigen constructor takes w first, matching q; normalising removes what rounding in the
    // interpolation leaves.
    return util::SE3d::fromTranslationQuaternion(translation, Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized());
}

// Off-diagonal zeros also beside an infinite variance.
Eigen::Matrix3d diagonal(double variance) {
    // Scaling an identity matrix instead would give infinity · 0 = NaN off the diagonal.
    Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();
    matrix.diagonal().setConstant(variance);
    return matrix;
}

} // namespace

// Walks neighbouring pairs from the newest key frame back. For key frames at 1, 2 and 3 and t = 2,
// the pair (2, 3) fails because 2 < 2 is false, and (1, 2) matches with N at 2. On false the
// outputs keep their values.
bool findKeyFrameAtTime(const slam::Map &map, double t, double &keyFrameTime, int &keyFrameId, util::SE3d *motion) {
    const slam::KeyFrame *newer = nullptr;
    for (const slam::KeyFrame &older : map.keyFramesReversed()) {
        if (newer && older.time < t && t <= newer->time) {
            keyFrameTime = newer->time;
            keyFrameId = newer->id;
            if (motion) {
                const double span = newer->time - older.time;
                // Key frames at 1 and 3 with t = 2.5 give 0.75; at t = newer->time it is 1 and the
                // motion is the identity up to rounding.
                const double lambda = span > 0.0 ? (t - older.time) / span : 0.0;
                *motion = newer->pose.inverse() * interpolate(older.pose, newer->pose, lambda);
            }
            return true;
        }
        // The pointer is used in the next step, so the range must yield references to stored key
        // frames, not temporaries.
        newer = &older;
    }
    return false;
}

void addAbsolutePoseSample(const slam::Map &map, const slam::FrameInput &frame, AbsolutePoseSamples &samples,
                           const odometry::Parameters &parameters) {
    const AbsolutePoseSettings settings = AbsolutePoseSettings::fromParameters(parameters);
    if (!frame.externalPoseSample || !settings.enabled) return;
    const slam::PoseSample &input = *frame.externalPoseSample;
    // An all-zero quaternion stands for a missing orientation; it could not be normalised to a
    // rotation.
    const bool useOrientation = settings.useOrientation && !input.orientation.isZero();

    double time = 0.0;
    int keyFrameId = -1;
    util::SE3d motion;
    // Without a key frame at or after the input's time nothing is attached. A null motion skips
    // the interpolation, which only the orientation case needs.
    if (!findKeyFrameAtTime(map, input.time, time, keyFrameId, useOrientation ? &motion : nullptr)) return;
    const std::size_t kind = input.kind == slam::PoseSample::EXTERNAL ? 1 : 0;

    slam::AbsolutePoseSample sample;
    sample.time = time;
    const double positionStd = settings.positionStd[kind];
    // The setting acts as a factor on the input's standard deviation, hence squared: 2 makes the
    // covariance four times as large.
    sample.positionCovariance = positionStd * positionStd * input.positionCovariance;
    sample.hasOrientation = useOrientation;
    if (useOrientation) {
        const Eigen::Quaterniond orientation =
            Eigen::Quaterniond(input.orientation(0), input.orientation(1), input.orientation(2), input.orientation(3))
                .normalized();
        // The absolute pose carried back to the key frame's time.
        const util::SE3d atKeyFrame =
            util::SE3d::fromTranslationQuaternion(input.position, orientation) * motion.inverse();
        // The motion is N⁻¹ · T(t), so multiplying by its inverse on the right turns the pose at t
        // into that of N. This shifts the position too, which needs the absolute orientation.
        sample.position = atKeyFrame.translation();
        sample.orientation = atKeyFrame.rotation();
        const double orientationStd = settings.orientationStd[kind];
        sample.orientationCovariance = diagonal(orientationStd * orientationStd * input.orientationVariance);
    } else {
        // The position is taken unchanged although the sample carries the key frame's time; the
        // infinite variance marks the orientation as unknown.
        sample.position = input.position;
        sample.orientationCovariance = diagonal(std::numeric_limits<double>::infinity());
    }
    samples[keyFrameId] = sample;
}

} // namespace aft
