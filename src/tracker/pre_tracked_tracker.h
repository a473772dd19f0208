#ifndef ORVANTA_TRACKER_PRE_TRACKED_TRACKER_H
#define ORVANTA_TRACKER_PRE_TRACKED_TRACKER_H

// Sub-tracker for features tracked outside the engine: continues the tracks
// whose source identifiers the new frame lists again and offers the other
// identifiers as new features. No image processing.

#include "tracker/tracker.h"

#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;

class PreTracked {
public:
    // Nothing of the frame set is kept.
    static std::unique_ptr<PreTracked> build(const FrameSet &frameSet);
    virtual ~PreTracked();
    // A vanished identifier loses its track (status 3); an empty list
    // changes nothing.
    virtual void track(const Tracker::Input &input, const FrameSet &previousFrameSet,
                       const std::vector<Feature> &previousFeatures, std::vector<Feature> &features,
                       odometry::FrameVisualization *visualization) = 0;
    // Every listed identifier that no feature of the last tracked list
    // carries, in a random order (engine seeded with 5489).
    virtual void detect(const Tracker::Input &input, const std::vector<Feature> &existingFeatures,
                        std::vector<Feature> &newFeatures, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
};

} // namespace tracker

#endif
