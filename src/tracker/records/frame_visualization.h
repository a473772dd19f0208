#ifndef ORVANTA_TRACKER_RECORDS_FRAME_VISUALIZATION_H
#define ORVANTA_TRACKER_RECORDS_FRAME_VISUALIZATION_H

// Per-frame-set record a visualiser asks for; present only then. Per-camera
// lists are indexed by camera index and sized before they are written.

#include "tracker/records/feature.h"
#include "tracker/records/mask_rect.h"
#include "tracker/records/track_statistics.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <vector>

namespace tracker {
class Image;
struct OverlapRect;
} // namespace tracker
namespace util {
class Bitmap;
}

namespace odometry {

struct FrameVisualization {
    // Canvas with the input images and, in input order, the rectangle that
    // each camera's view occupies on it (canvas pixels).
    cv::Mat image;
    std::vector<cv::Rect> viewRects;
    // Per VIO frame index: track id -> predicted flow start position.
    std::vector<std::map<int, tracker::Feature::Point>> predictedPoints;
    // Per camera index: the detector's working mask.
    std::vector<cv::Mat> detectionMasks;
    // Cross-camera pairs with the epipolar curve of the source point, drawn in parallel.
    std::vector<tracker::Feature::Point> epipolarSourcePoints;
    std::vector<tracker::Feature::Point> epipolarTargetPoints;
    std::vector<std::vector<tracker::Feature::Point>> epipolarCurves;
    // The tracks continued from the previous frame set, before and after.
    std::vector<tracker::Feature> lastFrameFeatures;
    std::vector<tracker::Feature> currentFrameFeatures;
    // The tracker's mask rectangles, copied once.
    std::vector<tracker::MaskRect> maskRectangles;
    // Where tracks start and end, when the tracker keeps track statistics.
    std::unique_ptr<tracker::TrackStatistics::Snapshot> trackStatisticsSnapshot;
    // Where pairs of the set's frames overlap, as tracker control uses them.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlapRects;
    // The tracks tracker control reported for this frame set.
    std::vector<tracker::Feature> outputTracks;
    // The frame set's input images; the second is null for a single camera.
    std::shared_ptr<tracker::Image> primaryImage;
    std::shared_ptr<tracker::Image> secondaryImage;
    // With SLAM, per entry of outputTracks: the index of the track's SLAM map
    // point, -1 when it has none.
    std::vector<int> trackMapPoints;
    // With a debug publisher connected, per VIO frame of the set: its image
    // (null for a frame without one).
    std::vector<std::shared_ptr<util::Bitmap>> vioFrameImages;

    static std::unique_ptr<FrameVisualization> create() { return std::make_unique<FrameVisualization>(); }
};

} // namespace odometry

#endif
