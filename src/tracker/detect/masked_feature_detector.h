#ifndef ORVANTA_TRACKER_DETECT_MASKED_FEATURE_DETECTOR_H
#define ORVANTA_TRACKER_DETECT_MASKED_FEATURE_DETECTOR_H

// Shared part of the corner detectors: the per-camera base mask and the
// working mask with squares blanked around existing points.

#include "parameters/parameters.h"
#include "tracker/records/feature_detector.h"

#include <opencv2/features2d.hpp>

namespace tracker {

class MaskedFeatureDetector : public FeatureDetector {
public:
    void detect(const cv::Mat &image, std::vector<Feature::Point> &corners, const std::vector<Feature::Point> &existing,
                int minDistance, odometry::FrameVisualization *visualization) override;
    void detect(util::Bitmap &bitmap, std::vector<Feature::Point> &corners, const std::vector<Feature::Point> &existing,
                int minDistance, odometry::FrameVisualization *visualization) override;
    void detect(CpuImage &image, std::vector<Feature::Point> &corners, const std::vector<Feature::Point> &existing,
                int minDistance, odometry::FrameVisualization *visualization) override;
    void prepare(const cv::Mat &image) override;
    void setVisualizeDetectionMask(bool visualize) override;

protected:
    // `detector` may be empty when the subclass finds its key points itself.
    MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
                          std::size_t cameraIndex, cv::Ptr<cv::Feature2D> detector);

    // The detector-specific step on the prepared working mask.
    virtual void detectInMask(const cv::Mat &image, std::vector<Feature::Point> &corners,
                              odometry::FrameVisualization *visualization) = 0;

    // Empties the buffers and records the mask when asked.
    void startDetection(std::vector<Feature::Point> &corners, odometry::FrameVisualization *visualization);
    // startDetection, then the OpenCV detector on the working mask.
    void detectKeyPoints(const cv::Mat &image, std::vector<Feature::Point> &corners,
                         odometry::FrameVisualization *visualization);

    const odometry::ParametersTracker parameters;
    int minDistance = 0;
    cv::Mat workingMask;
    cv::Mat baseMask;
    cv::Ptr<cv::Feature2D> detector;
    std::size_t cameraIndex;
    bool visualizeDetectionMask = false;
    std::vector<cv::KeyPoint> keyPoints;
};

std::unique_ptr<FeatureDetector> buildFastFeatureDetector(int width, int height,
                                                          const odometry::ParametersTracker &parameters,
                                                          const cv::Mat *mask, std::size_t cameraIndex);
std::unique_ptr<FeatureDetector> buildGfttFeatureDetector(int width, int height,
                                                          const odometry::ParametersTracker &parameters,
                                                          const cv::Mat *mask, std::size_t cameraIndex);

} // namespace tracker

#endif
