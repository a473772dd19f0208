#ifndef ORVANTA_TRACKER_TRACKING_SUB_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_SUB_TRACKER_H

// What the visual tracker asks of a sub-tracker that keeps one feature list,
// the first camera's: the legacy optical-flow, RGB-D and pre-tracked
// sub-trackers. The visual tracker holds whichever fits the frame-set layout.

#include "tracker/tracking/tracker.h"

#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;

class SubTracker {
public:
    virtual ~SubTracker() = default;
    // `features` arrives as a copy of `previousFeatures` and leaves updated;
    // ids and the fields the sub-tracker does not own are kept.
    virtual void track(const Tracker::Input &input, const std::shared_ptr<FrameSet> &previousFrameSet,
                       const std::vector<Feature> &previousFeatures, std::vector<Feature> &features,
                       odometry::FrameVisualization *visualization) = 0;
    // New features at least `minDistance` pixels from the valid existing
    // ones; without ids.
    virtual void detect(const Tracker::Input &input, const std::vector<Feature> &existingFeatures,
                        std::vector<Feature> &newFeatures, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
};

} // namespace tracker

#endif
