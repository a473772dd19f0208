#ifndef ORVANTA_TRACKER_FLOW_PREDICTION_FALLBACK_H
#define ORVANTA_TRACKER_FLOW_PREDICTION_FALLBACK_H

// Optical flow that starts each point from its own position and falls back
// on the predicted start only where that search fails. A search's end moves
// with its start by up to its stop tolerance, so a start predicted from the
// odometry's pose hands the pose's last digits to every tracked point, and
// from there back to the pose: two runs a rounding error apart part. Where
// the point's own start finds it, the prediction is not needed and is not
// read; it is kept for the points that search loses or sends elsewhere.

#include "tracker/records/feature.h"

#include <functional>
#include <vector>

namespace tracker {

// One flow search of `points`: with useInitialFlow the searches start from
// `tracked` (else from the points themselves); `tracked` and `statuses` get
// the results.
using FlowSearch = std::function<void(const std::vector<Feature::Point> &points, std::vector<Feature::Point> &tracked,
                                      std::vector<int> &statuses, bool useInitialFlow)>;

struct PredictionFallbackWork {
    std::vector<Feature::Point> predicted, retryPoints, retryTracked;
    std::vector<int> retryStatuses;
    std::vector<std::size_t> retried;
};

// `predictedThenTracked` holds one predicted start per point on entry and the
// tracked positions on return. A point is searched again from its prediction
// when the first search does not return it as TRACKED or ends farther than
// `tolerance` pixels (Euclidean) from the prediction; its result and status
// are then those of the second search.
void trackWithPredictionFallback(const FlowSearch &search, const std::vector<Feature::Point> &points,
                                 std::vector<Feature::Point> &predictedThenTracked, std::vector<int> &statuses,
                                 double tolerance, PredictionFallbackWork &work);

// One flow step of `points` into `tracked`: with `predict`, `tracked` holds
// a predicted start per point, searched from directly or, with a positive
// `fallbackTolerance`, only where the points' own searches fail (above);
// without, each search starts from its point.
void trackFlowStep(const FlowSearch &search, const std::vector<Feature::Point> &points,
                   std::vector<Feature::Point> &tracked, std::vector<int> &statuses, bool predict,
                   double fallbackTolerance, PredictionFallbackWork &work);

} // namespace tracker

#endif
