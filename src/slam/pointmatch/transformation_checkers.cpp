/*
 * Decides after each estimate whether a registration run goes on. The checkers keep state between
 * calls, so init has to come before the first check of every run, to reset the count or history or
 * to set the starting transform. The counter and differential checkers end a run by returning
 * false, while the bound checker never does and throws instead.
 */
#include "slam/pointmatch/registration_errors.h"
#include "slam/pointmatch/transformation_checker.h"

#include "util/base/error.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>

namespace slam {
namespace pointmatch {
namespace {

// The trace of a rotation by angle a is 1 + 2 cos a, so a trace of 1 gives cosine 0 and a right
// angle. Rounding can push the cosine slightly past 1, where acos would return NaN, hence the
// clamp. The result lies in 0..pi and tells nothing of the axis.
double rotationAngle(const Eigen::Matrix3f &rotation) {
    const double cosine = 0.5 * (static_cast<double>(rotation.trace()) - 1.0);
    return std::acos(std::clamp(cosine, -1.0, 1.0));
}

class CounterChecker : public TransformationChecker {
public:
    explicit CounterChecker(int maxIterationCount) : max_(maxIterationCount) {}
    void init(const Eigen::Matrix4f &) override { count_ = 0; }
    // Counts before comparing: with a maximum of 3 the calls return true, true, false.
    bool check(const Eigen::Matrix4f &) override { return ++count_ < max_; }

private:
    const int max_;
    int count_ = 0;
};

// Averages the steps between successive estimates over a sliding window, so that a single small
// step does not end the run when smoothLength is above 1.
class DifferentialChecker : public TransformationChecker {
public:
    DifferentialChecker(float minDiffRotErr, float minDiffTransErr, int smoothLength)
        : minRotation_(minDiffRotErr), minTranslation_(minDiffTransErr),
          smoothLength_(static_cast<std::size_t>(smoothLength)) {}

    void init(const Eigen::Matrix4f &transform) override {
        last_ = transform;
        rotations_.clear();
        translations_.clear();
    }

    bool check(const Eigen::Matrix4f &transform) override {
        // The transpose stands in for the inverse of the previous rotation, so the product is the
        // rotation from that estimate to this one. This holds only while the rotation blocks are
        // orthonormal.
        const Eigen::Matrix3f change = last_.topLeftCorner<3, 3>().transpose() * transform.topLeftCorner<3, 3>();
        rotations_.push_back(rotationAngle(change));
        translations_.push_back(
            static_cast<double>((transform.topRightCorner<3, 1>() - last_.topRightCorner<3, 1>()).norm()));
        last_ = transform;
        if (rotations_.size() > smoothLength_) {
            rotations_.pop_front();
            translations_.pop_front();
        }
        // No verdict before the window is full: with a smoothLength of 3, the third check is the
        // first that can end the run.
        if (rotations_.size() < smoothLength_) return true;
        const double n = static_cast<double>(smoothLength_);
        double rotation = 0.0;
        double translation = 0.0;
        for (std::size_t i = 0; i < smoothLength_; ++i) {
            rotation += rotations_[i] / n;
            translation += translations_[i] / n;
        }
        // Both means must be under their limits. Rotation steps of 0.002, 0.0005 and 0.0002
        // average 0.0009 and pass a limit of 0.001, although the first alone would not. The
        // comparison is strict, so a limit of 0 is never met, and a NaN mean does not count as
        // converged.
        return !(rotation < minRotation_ && translation < minTranslation_);
    }

private:
    const double minRotation_;
    const double minTranslation_;
    const std::size_t smoothLength_;
    Eigen::Matrix4f last_ = Eigen::Matrix4f::Identity();
    std::deque<double> rotations_;
    std::deque<double> translations_;
};

// Measures from the transform given to init, not along the path: moving 0.8 out and 0.8 back
// counts as 0.
class BoundChecker : public TransformationChecker {
public:
    BoundChecker(float maxRotationNorm, float maxTranslationNorm)
        : maxRotation_(maxRotationNorm), maxTranslation_(maxTranslationNorm) {}

    void init(const Eigen::Matrix4f &transform) override { start_ = transform; }

    bool check(const Eigen::Matrix4f &transform) override {
        const Eigen::Matrix3f change = start_.topLeftCorner<3, 3>().transpose() * transform.topLeftCorner<3, 3>();
        const double rotation = rotationAngle(change);
        const double translation =
            static_cast<double>((transform.topRightCorner<3, 1>() - start_.topRightCorner<3, 1>()).norm());
        // Landing exactly on a bound is allowed. The negated form makes NaN fail as well, which a
        // plain > would let through.
        if (!(rotation <= maxRotation_) || !(translation <= maxTranslation_)) {
            throw ConvergenceError("limit out of bounds: rotation " + std::to_string(rotation) + ", translation " +
                                   std::to_string(translation));
        }
        return true;
    }

private:
    // In radians; a bound above pi never triggers, as rotationAngle cannot exceed pi.
    const double maxRotation_;
    const double maxTranslation_;
    Eigen::Matrix4f start_ = Eigen::Matrix4f::Identity();
};

class QuietInspector : public Inspector {};

} // namespace

std::unique_ptr<TransformationChecker> makeTransformationChecker(const std::string &name,
                                                                 const ModuleParameters &parameters) {
    ParameterReader reader(name, parameters);
    if (name == "CounterTransformationChecker") {
        const int max = reader.readInt("maxIterationCount", 40);
        reader.finish();
        if (max < 1) util::throwError("CounterTransformationChecker: maxIterationCount must be at least 1");
        return std::make_unique<CounterChecker>(max);
    }
    if (name == "DifferentialTransformationChecker") {
        const float rotation = reader.readFloat("minDiffRotErr", 0.001f);
        const float translation = reader.readFloat("minDiffTransErr", 0.001f);
        const int smoothLength = reader.readInt("smoothLength", 3);
        reader.finish();
        if (smoothLength < 1) util::throwError("DifferentialTransformationChecker: smoothLength must be at least 1");
        return std::make_unique<DifferentialChecker>(rotation, translation, smoothLength);
    }
    if (name == "BoundTransformationChecker") {
        const float rotation = reader.readFloat("maxRotationNorm", 1.0f);
        const float translation = reader.readFloat("maxTranslationNorm", 1.0f);
        reader.finish();
        return std::make_unique<BoundChecker>(rotation, translation);
    }
    util::throwError("unknown transformation checker: %s", name.c_str());
}

std::unique_ptr<Inspector> makeInspector(const std::string &name, const ModuleParameters &parameters) {
    ParameterReader reader(name, parameters);
    if (name == "PerformanceInspector") {
        // Both switches are read only so that finish accepts their names and values other than 0
        // or 1 are refused; the results are dropped.
        reader.readBool("dumpPerfOnExit", false);
        reader.readBool("dumpStats", false);
    } else if (name != "NullInspector") {
        util::throwError("unknown inspector: %s", name.c_str());
    }
    reader.finish();
    return std::make_unique<QuietInspector>();
}

} // namespace pointmatch
} // namespace slam
