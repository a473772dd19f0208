/*
 * Chooses where each flow search starts and merges the results. The step either makes one search,
 * from the points or from their predictions, or makes a first search from the points and a second
 * one, from the predictions, for those that failed the comparison.
 */
#include "tracker/flow/prediction_fallback.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <cmath>

namespace tracker {

void trackWithPredictionFallback(const FlowSearch &search, const std::vector<Feature::Point> &points,
                                 std::vector<Feature::Point> &predictedThenTracked, std::vector<int> &statuses,
                                 double tolerance, PredictionFallbackWork &work) {
    if (predictedThenTracked.size() != points.size())
        util::throwError("Optical flow got %zu predicted positions for %zu points.", predictedThenTracked.size(),
                         points.size());
    // The first search writes its ends over the predictions, so they are copied beforehand.
    work.predicted = predictedThenTracked;
    search(points, predictedThenTracked, statuses, false);
    work.retried.clear();
    work.retryPoints.clear();
    work.retryTracked.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Feature::Point &end = util::at(predictedThenTracked, i);
        const Feature::Point &guess = work.predicted[i];
        // With a tolerance of 2, a guess at (10, 10) and an end at (13, 14) are 5 apart, so the
        // point is retried.
        const double distance = std::hypot(double(end.x) - double(guess.x), double(end.y) - double(guess.y));
        // A NaN distance fails the comparison: such a point is searched again.
        if (util::at(statuses, i) == Feature::TRACKED && distance <= tolerance) continue;
        // The index leads the retry's result back to its place in the full lists.
        work.retried.push_back(i);
        work.retryPoints.push_back(points[i]);
        work.retryTracked.push_back(guess);
    }
    if (work.retried.empty()) return;
    search(work.retryPoints, work.retryTracked, work.retryStatuses, true);
    // The second result replaces the first even when it is LOST.
    for (std::size_t k = 0; k < work.retried.size(); ++k) {
        predictedThenTracked[work.retried[k]] = util::at(work.retryTracked, k);
        statuses[work.retried[k]] = util::at(work.retryStatuses, k);
    }
}

void trackFlowStep(const FlowSearch &search, const std::vector<Feature::Point> &points,
                   std::vector<Feature::Point> &tracked, std::vector<int> &statuses, bool predict,
                   double fallbackTolerance, PredictionFallbackWork &work) {
    if (predict && fallbackTolerance > 0.0) {
        trackWithPredictionFallback(search, points, tracked, statuses, fallbackTolerance, work);
    } else {
        search(points, tracked, statuses, predict);
    }
}

} // namespace tracker
