/*
 * Registers a reading cloud onto a reference by repeating move, match, weight and minimise until a
 * checker ends the loop. Both clouds are first shifted by the mean of the reference, and the
 * result is converted back to the callers' coordinates. The matcher and the error minimiser must
 * be set beforehand, and the matcher is given the shifted reference before any search.
 */
#include "slam/pointmatch/icp_chain.h"

#include "slam/pointmatch/registration_errors.h"
#include "util/base/error.h"

namespace slam {
namespace pointmatch {
namespace {

// Sums in double to limit rounding over many points, and skips non-finite points, which would
// spoil the mean.
Eigen::Vector3f finiteMean(const DataPoints &cloud) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    int count = 0;
    for (int i = 0; i < cloud.pointCount(); ++i) {
        const Eigen::Vector3f p = cloud.features.block<3, 1>(0, i);
        if (!p.allFinite()) continue;
        sum += p.cast<double>();
        ++count;
    }
    if (count == 0) return Eigen::Vector3f::Zero();
    return (sum / count).cast<float>();
}

DataPoints shifted(const DataPoints &cloud, const Eigen::Vector3f &offset) {
    DataPoints result = cloud;
    result.features.topRows(3).colwise() += offset;
    return result;
}

} // namespace

IcpChain::IcpChain() : transformation_(makeTransformation("RigidTransformation")) {}

Eigen::Matrix4f IcpChain::operator()(const DataPoints &readingIn, const DataPoints &referenceIn) {
    if (!matcher_ || !errorMinimizer_) util::throwError("ICP chain: a matcher and an error minimizer are needed");
    if (readingIn.pointCount() == 0 || referenceIn.pointCount() == 0) {
        throw ConvergenceError("ICP chain: a cloud has no points");
    }
    const Eigen::Vector3f centre = finiteMean(referenceIn);
    const DataPoints reference = shifted(referenceIn, -centre);
    const DataPoints reading = shifted(readingIn, -centre);
    matcher_->init(reference);

    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    for (const auto &checker : checkers_) checker->init(transform);
    bool iterate = true;
    while (iterate) {
        // Each round moves the original reading by the whole estimate, so rounding in the points
        // does not build up.
        const DataPoints moved = transformation_->compute(reading, transform);
        const Matches matches = matcher_->findClosests(moved);
        const OutlierWeights weights = outlierFilters_.compute(moved, reference, matches);
        // The increment was estimated on points already moved, so it is applied after the earlier
        // transform, on the left.
        transform = errorMinimizer_->compute(moved, reference, weights, matches) * transform;
        // Products of float rotations drift from orthogonality.
        transform = transformation_->correctParameters(transform);
        // The check comes first in the condition so that each checker sees the transform even
        // after another has asked to stop.
        for (const auto &checker : checkers_) iterate = checker->check(transform) && iterate;
        if (checkers_.empty()) iterate = false;
    }
    Eigen::Matrix4f toCentre = Eigen::Matrix4f::Identity();
    toCentre.topRightCorner<3, 1>() = -centre;
    Eigen::Matrix4f fromCentre = Eigen::Matrix4f::Identity();
    fromCentre.topRightCorner<3, 1>() = centre;
    return fromCentre * transform * toCentre;
}

} // namespace pointmatch
} // namespace slam
