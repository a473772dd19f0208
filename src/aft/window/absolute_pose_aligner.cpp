// The one rigid transform from the map frame into the absolute frame, from
// the map's absolute pose priors.

#include "aft/window/absolute_pose_alignment.h"
#include "aft/window/absolute_pose_settings.h"
#include "slam/map/map.h"
#include "util/math/quaternion.h"

#include <cmath>
#include <complex>
#include <vector>

namespace aft {
namespace {

// a / b for the horizontal parts as complex numbers (Smith's method), each
// division guarded; NaN when it cannot be formed.
std::complex<double> divide(const std::complex<double> &a, const std::complex<double> &b) {
    // NaN is the signal for "no ratio": it runs through the remaining arithmetic and makes the
    // caller skip that pair.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto guarded = [nan](double numerator, double denominator) {
        if (denominator == 0.0 || !std::isfinite(denominator)) return nan;
        return numerator / denominator;
    };
    // Dividing by the larger component keeps |r| at most 1 and avoids forming |b|², which could
    // overflow or underflow. For b = 0 this branch is taken and r is already NaN, so both parts
    // come out NaN.
    if (std::abs(b.real()) >= std::abs(b.imag())) {
        const double r = guarded(b.imag(), b.real());
        const double d = b.real() + b.imag() * r;
        return {guarded(a.real() + a.imag() * r, d), guarded(a.imag() - a.real() * r, d)};
    }
    const double r = guarded(b.real(), b.imag());
    const double d = b.real() * r + b.imag();
    return {guarded(a.real() * r + a.imag(), d), guarded(a.imag() * r - a.real(), d)};
}

// The rotation about z acts first, then the translation is added; with angle 0 it is a pure shift,
// which is how alignToPositions moves the centroids.
util::SE3d yawAbout(double angle, const Eigen::Vector3d &translation) {
    return util::SE3d::fromTranslationQuaternion(
        translation, Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())));
}

// Starts in pose mode when the settings use orientation and otherwise aligns by positions. The
// state only moves forward, and the first successful alignment is final.
class AbsolutePoseAlignerImpl final : public AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerImpl(const odometry::Parameters &parameters)
        : settings(AbsolutePoseSettings::fromParameters(parameters)) {}

    std::int32_t update(const slam::Map &map) override {
        // Later changes to the priors or key-frame poses no longer move the transform once it has
        // been found.
        if (state == ALIGNED) return state;
        if (poseMode && settings.useOrientation) return alignToPose(map);
        return alignToPositions(map);
    }

    util::SE3d transform() const override { return alignment; }

private:
    // The oldest prior with orientation gives the heading and translation;
    // one without orientation ends pose mode for good.
    std::int32_t alignToPose(const slam::Map &map) {
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrame.id)) {
                if (prior.kind != slam::KeyFramePrior::ABSOLUTE_POSE) continue;
                if (!prior.hasOrientation) {
                    // The switch takes effect at the next update, which goes to alignToPositions;
                    // this call still reports NO_SAMPLES.
                    poseMode = false;
                    return NO_SAMPLES;
                }
                const util::SE3d absolute = util::SE3d::fromTranslationQuaternion(prior.position, prior.orientation);
                // m satisfies m · keyFrame.pose = absolute, so it carries map coordinates into the
                // absolute frame.
                const Eigen::Matrix4d m = (absolute * keyFrame.pose.inverse()).matrix();
                Eigen::Matrix4d yawOnly = m;
                // Only the rotation block is replaced; the translation column stays that of m.
                yawOnly.topLeftCorner<3, 3>() = util::extractYawRotation(m.topLeftCorner<3, 3>());
                alignment = util::SE3d::fromMatrix(yawOnly);
                state = ALIGNED;
                return state;
            }
        }
        // Without an absolute prior pose mode stays on, so the next update searches again.
        return NO_SAMPLES;
    }

    std::int32_t alignToPositions(const slam::Map &map) {
        // Both lists are rebuilt on each call from the current key-frame poses; entry j of one
        // belongs to entry j of the other.
        absolutePositions.clear();
        keyFramePositions.clear();
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrame.id)) {
                if (prior.kind != slam::KeyFramePrior::ABSOLUTE_POSE) continue;
                absolutePositions.push_back(prior.position);
                keyFramePositions.push_back(keyFrame.pose.translation());
            }
        }
        if (!absolutePositions.empty()) state = NOT_YET_ALIGNABLE;
        // The state returned here may be NOT_YET_ALIGNABLE from an earlier call even if the lists
        // are empty now, since nothing resets it.
        if (!spreadEnough()) return state;

        Eigen::Vector3d absoluteCentroid = Eigen::Vector3d::Zero(), keyFrameCentroid = Eigen::Vector3d::Zero();
        for (std::size_t j = 0; j < absolutePositions.size(); ++j) {
            absoluteCentroid += absolutePositions[j];
            keyFrameCentroid += keyFramePositions[j];
        }
        // The size is at least 2 here, because spreadEnough() fails for fewer positions.
        absoluteCentroid /= double(absolutePositions.size());
        keyFrameCentroid /= double(absolutePositions.size());

        // The mean direction of the per-pair horizontal turns.
        double sumCos = 0.0, sumSin = 0.0;
        int accepted = 0;
        for (std::size_t j = 0; j < absolutePositions.size(); ++j) {
            const Eigen::Vector3d a = absolutePositions[j] - absoluteCentroid;
            const Eigen::Vector3d b = keyFramePositions[j] - keyFrameCentroid;
            // As complex numbers a = z·b, so the argument of z is the turn from the map to the
            // absolute direction. For b = (1, 0) and a = (0, 2), z = 2i: a turn of 90° with a
            // length ratio of 2.
            const std::complex<double> z = divide({a.x(), a.y()}, {b.x(), b.y()});
            const double length = std::hypot(z.real(), z.imag());
            // Dividing by the length drops the ratio of the distances, so each accepted pair has
            // equal weight, near or far from the centroid.
            const double c = z.real() / length, s = z.imag() / length;
            // Drops pairs without a direction: b = 0 gives NaN from divide, and a = 0 gives 0/0
            // here.
            if (!std::isfinite(c) || !std::isfinite(s)) continue;
            sumCos += c;
            sumSin += s;
            ++accepted;
        }
        if (accepted == 0) return state;
        // Averaging sines and cosines instead of angles handles the wrap at ±180°: turns of 179°
        // and -179° give 180°, not 0°.
        const double angle = std::atan2(sumSin / accepted, sumCos / accepted);
        // x_abs = R_z(angle) (x_map - c_map) + c_abs.
        alignment = yawAbout(0.0, absoluteCentroid) * yawAbout(angle, Eigen::Vector3d::Zero()) *
                    yawAbout(0.0, -keyFrameCentroid);
        state = ALIGNED;
        return state;
    }

    // Some absolute position lies farther than the minimum spread from the first.
    bool spreadEnough() const {
        // The limit is rounded to float before the comparison in double, which matters only for
        // distances right at the threshold.
        const double limit = static_cast<float>(settings.minSpread * settings.minSpread);
        for (std::size_t n = 1; n < absolutePositions.size(); ++n) {
            // Distances are three-dimensional and taken from the first position only. With a
            // minimum of 5, positions at 0, 4 and -4 on a line fail although the last two are 8
            // apart.
            if ((absolutePositions[n] - absolutePositions[0]).squaredNorm() > limit) return true;
        }
        return false;
    }

    const AbsolutePoseSettings settings;
    std::int32_t state = NO_SAMPLES;
    util::SE3d alignment;
    // Cleared by the first absolute prior found without orientation and never set again; it has no
    // effect when the settings do not use orientation.
    bool poseMode = true;
    std::vector<Eigen::Vector3d> absolutePositions;
    std::vector<Eigen::Vector3d> keyFramePositions;
};

} // namespace

std::unique_ptr<AbsolutePoseAligner> AbsolutePoseAligner::build(const odometry::Parameters &parameters) {
    return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

} // namespace aft
