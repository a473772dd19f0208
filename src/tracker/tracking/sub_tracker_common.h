#ifndef ORVANTA_TRACKER_TRACKING_SUB_TRACKER_COMMON_H
#define ORVANTA_TRACKER_TRACKING_SUB_TRACKER_COMMON_H

// Rules shared by the sub-trackers that combine a first view with a second
// one (stereo image or depth image).

#include "tracker/records/feature.h"
#include "tracker/records/image_pyramid.h"

#include <vector>

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class Frame;

// Frames in a frame set are handed around as constant pointers; their
// pyramid is a cache the trackers fill on first use.
void ensurePyramid(const Frame &frame, ImagePyramid::Factory &factory);

// A feature that was valid in its first view only and is now found in both
// views: both views become 2 when per-view updates and re-matching are on,
// else the second view counts as lost.
void promoteRefoundSecondViews(const odometry::ParametersTracker &parameters,
                               const std::vector<Feature> &previousFeatures, std::vector<int> &status0,
                               std::vector<int> &status1);

// Without single-view features, a valid first view takes its failed second
// view's status.
void killWithSecondView(std::vector<int> &status0, const std::vector<int> &status1);

// Writes the views' statuses and frame indices; a valid first view of a
// two-view layout gets the second view's point and status whatever it is.
void writeViews(Feature &feature, int status0, int status1, Feature::Point point1, bool twoViews);

} // namespace tracker

#endif
