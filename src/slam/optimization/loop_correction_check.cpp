#include "slam/optimization/loop_correction_check.h"

#include "slam/map/map.h"
#include "slam/optimization/problem_weights.h"

#include <cmath>
#include <vector>

namespace slam {
namespace {

struct DriftLink {
    // Position of the link's newer key frame, the rotation's lever arms
    // start there.
    Eigen::Vector3d position;
    double positionVariance = 0.0;
    double angleVariance = 0.0;
    // Drift the link's length adds, in metres, where it has no covariance.
    double travelDrift = 0.0;
};

bool linkDrift(const OdometryLink &link, double length, double perMetre, DriftLink &drift) {
    if (link.kind != OdometryLink::RELATIVE_POSE) {
        drift.travelDrift = perMetre * length;
        return perMetre > 0.0 && std::isfinite(drift.travelDrift);
    }
    LinkUncertainty uncertainty;
    if (!linkUncertaintyFromWeights(link.weights, uncertainty)) return false;
    drift.positionVariance = uncertainty.positionCovariance.trace();
    drift.angleVariance = uncertainty.angleVariance;
    return std::isfinite(drift.positionVariance) && drift.positionVariance > 0.0 && drift.angleVariance >= 0.0;
}

} // namespace

LoopCorrection measureLoopCorrection(const Map &map, const KeyFrame &current, int loopKeyFrameId,
                                     const DriftBounds &bounds,
                                     const std::function<bool(int, Eigen::Vector3d &)> &moved) {
    LoopCorrection result;
    // The path from the current key frame back to the loop's, newest first.
    std::vector<const KeyFrame *> path;
    std::vector<DriftLink> links;
    const KeyFrame *q = &current;
    while (q->id != loopKeyFrameId) {
        const KeyFrame *p = q->previous;
        if (p == nullptr || p->id < loopKeyFrameId || !map.hasOdometryLink(p->id, q->id)) break;
        DriftLink drift;
        drift.position = q->pose.translation();
        const double length = (drift.position - p->pose.translation()).norm();
        if (!linkDrift(map.odometryLink(p->id, q->id), length, bounds.perMetre, drift)) break;
        path.push_back(q);
        links.push_back(drift);
        q = p;
    }
    // Without a whole path to the loop's key frame there is no drift to
    // compare with.
    if (q->id != loopKeyFrameId) return result;
    for (std::size_t j = 0; j < path.size(); ++j) {
        Eigen::Vector3d position;
        if (!moved(path[j]->id, position)) continue;
        const Eigen::Vector3d here = path[j]->pose.translation();
        const double metres = (position - here).norm();
        // Links older than key frame j carry it: those from index j on.
        // A distance's drift is not a random walk: it adds up as it is.
        double variance = 0.0, travelDrift = 0.0;
        for (std::size_t i = j; i < links.size(); ++i) {
            const double lever = (here - links[i].position).squaredNorm();
            variance += links[i].positionVariance + 2.0 * links[i].angleVariance * lever;
            travelDrift += links[i].travelDrift;
        }
        const double sigmas = metres / (std::sqrt(variance) + travelDrift + bounds.floorMetres);
        if (sigmas > result.largestSigmas) {
            result.largestSigmas = sigmas;
            result.keyFrameId = path[j]->id;
            result.metres = metres;
        }
    }
    return result;
}

} // namespace slam
