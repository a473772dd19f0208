#ifndef ORVANTA_TRACKER_RECORDS_SUB_PIXEL_ADJUSTER_H
#define ORVANTA_TRACKER_RECORDS_SUB_PIXEL_ADJUSTER_H

// Sub-pixel refinement of detected corners; a refinement that leaves the
// image is undone.

#include "tracker/records/feature.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster();
    // `image`: 8-bit single channel; `points` are refined in place.
    virtual void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) = 0;

    // Owners build one only when the block's `subPixelIterations` is above 0.
    // Keeps its own copy of the block.
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::ParametersTracker &parameters);
};

} // namespace tracker

#endif
