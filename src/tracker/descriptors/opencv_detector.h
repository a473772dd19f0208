#ifndef ORVANTA_TRACKER_DESCRIPTORS_OPENCV_DETECTOR_H
#define ORVANTA_TRACKER_DESCRIPTORS_OPENCV_DETECTOR_H

// Key points with descriptors from OpenCV's own ORB (`descriptorType` 1) or
// SIFT (2) detector-extractor.

#include "tracker/descriptors/descriptors.h"

#include <opencv2/features2d.hpp>

#include <vector>

namespace slam {

class OpenCVDetector : public Descriptors::Detector {
public:
    // Key points weaker than a positive `minResponse` are dropped.
    OpenCVDetector(unsigned keyPointCount, float minResponse, const odometry::Parameters &parameters);
    void detect(const cv::Mat &image, KeyPointsWithDescriptors &keyPoints, const cv::Mat *mask) override;
    cv::Mat visualize() override;

private:
    cv::Ptr<cv::Feature2D> detector;
    float minResponse;
    bool orbDescriptors = false;
    cv::Mat descriptors;
    cv::Mat noMask;
    std::vector<cv::KeyPoint> keyPointBuffer;
};

} // namespace slam

#endif
