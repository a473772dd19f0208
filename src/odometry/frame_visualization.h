#ifndef ORVANTA_ODOMETRY_FRAME_VISUALIZATION_H
#define ORVANTA_ODOMETRY_FRAME_VISUALIZATION_H

// Per-frame-set record a visualiser asks for; present only then. Per-camera
// lists are indexed by camera index and sized before they are written.

#include "tracker/feature.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <vector>

namespace tracker {
class Image;
}

namespace odometry {

struct FrameVisualization {
    // Per VIO frame index: track id -> predicted flow start position.
    std::vector<std::map<int, tracker::Feature::Point>> predictedPoints;
    // Per camera index: the detector's working mask.
    std::vector<cv::Mat> detectionMasks;
    // The frame set's input images; the second is null for a single camera.
    std::shared_ptr<tracker::Image> primaryImage;
    std::shared_ptr<tracker::Image> secondaryImage;
};

} // namespace odometry

#endif
