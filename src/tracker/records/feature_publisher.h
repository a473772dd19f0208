#ifndef ORVANTA_TRACKER_RECORDS_FEATURE_PUBLISHER_H
#define ORVANTA_TRACKER_RECORDS_FEATURE_PUBLISHER_H

// Where the trackers report their feature lists while a debug tool is
// connected. The odometry's debug publisher is one; the trackers know only
// this part of it.

#include "tracker/records/feature.h"

#include <vector>

namespace tracker {

class FeaturePublisher {
public:
    virtual ~FeaturePublisher() = default;
    // A tracker's feature list of the frame set being processed.
    virtual void onFeatures(const std::vector<Feature> &) {}
    // The list the optical-flow tracker hands on to the odometry for a frame
    // set, after pruning: what the filter is given, not what was tried.
    virtual void onTrackerOutput(int frameNumber, double time, const std::vector<Feature> &) {}
};

} // namespace tracker

#endif
