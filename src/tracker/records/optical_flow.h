#ifndef ORVANTA_TRACKER_RECORDS_OPTICAL_FLOW_H
#define ORVANTA_TRACKER_RECORDS_OPTICAL_FLOW_H

// Frame-to-frame point tracking by pyramidal Lucas-Kanade on prebuilt
// pyramids. Per-point statuses use the feature codes: 1 tracked, 3 lost,
// 5 tracked to a position outside the target image.

#include "tracker/records/feature.h"

#include <memory>
#include <vector>

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class ImagePyramid;

class OpticalFlow {
public:
    virtual ~OpticalFlow();

    // Tracks `points` from `from` into `to`. With `useInitialFlow`, `tracked`
    // holds the starting guesses on entry; on return it holds the results.
    // `statuses` gets one code per point. A `maxIterations` of 1 or more
    // replaces the configured iteration limit for this call only.
    virtual void track(const ImagePyramid &from, const ImagePyramid &to, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &tracked, std::vector<int> &statuses, bool useInitialFlow,
                       int maxIterations) = 0;

    // Both pyramids must come from a factory built with the same block,
    // of which the flow keeps its own copy.
    static std::unique_ptr<OpticalFlow> build(const odometry::ParametersTracker &parameters);
};

} // namespace tracker

#endif
