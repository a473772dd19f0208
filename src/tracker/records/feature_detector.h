#ifndef ORVANTA_TRACKER_RECORDS_FEATURE_DETECTOR_H
#define ORVANTA_TRACKER_RECORDS_FEATURE_DETECTOR_H

// Corner detection for new tracks, away from the points already tracked: a
// square around every existing point is blanked in the detection mask.

#include "tracker/records/feature.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct ParametersTracker;
} // namespace odometry
namespace util {
class Bitmap;
}

namespace tracker {

class CpuImage;

class FeatureDetector {
public:
    virtual ~FeatureDetector();

    // New corners of `image` (8-bit grey, the detector's size) into `corners`.
    // With `minDistance` > 0 nothing is found within that many pixels of an
    // existing point (a square, not a disc). The working mask is copied into
    // the visualisation's entry for this camera when one is given and asked for.
    virtual void detect(const cv::Mat &image, std::vector<Feature::Point> &corners,
                        const std::vector<Feature::Point> &existing, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    // The same on a bitmap's or a tracker image's matrix.
    virtual void detect(util::Bitmap &bitmap, std::vector<Feature::Point> &corners,
                        const std::vector<Feature::Point> &existing, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
    virtual void detect(CpuImage &image, std::vector<Feature::Point> &corners,
                        const std::vector<Feature::Point> &existing, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;

    // Called by tracker images with their matrix before detection.
    virtual void prepare(const cv::Mat &image) = 0;

    // Whether detections copy their working mask into a given visualisation
    // (off when built).
    virtual void setVisualizeDetectionMask(bool visualize) = 0;

    // "FAST" (OpenCV FAST, strongest first with greedy spacing) or "GFTT"
    // (good features to track), by the tracker block's `featureDetector`,
    // matched exactly. `mask` (8-bit, nonzero = corners allowed) limits every
    // detection; none means the whole width x height image. Keeps its own
    // copy of the block.
    static std::unique_ptr<FeatureDetector> build(int width, int height, const odometry::ParametersTracker &parameters,
                                                  const cv::Mat *mask, std::size_t cameraIndex);
};

} // namespace tracker

#endif
