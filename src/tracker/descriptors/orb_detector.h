#ifndef ORVANTA_TRACKER_DESCRIPTORS_ORB_DETECTOR_H
#define ORVANTA_TRACKER_DESCRIPTORS_ORB_DETECTOR_H

// The built-in ORB detector: FAST corners on every level of its own image
// pyramid, oriented by intensity centroid and described by steered binary
// tests, optionally merging detections of one point on several levels.

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/orb_image_pyramid.h"
#include "tracker/descriptors/steered_brief.h"
#include "tracker/records/feature.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <vector>

namespace tracker {
class FeatureDetector;
}

namespace slam {

class OrbDetector : public Descriptors::Detector {
public:
    // Keeps its own copy of the record.
    OrbDetector(int width, int height, unsigned keyPointCount, const odometry::Parameters &parameters);
    ~OrbDetector() override;

    // No caller passes a mask; one given is read at each corner's level coordinates.
    void detect(const cv::Mat &image, KeyPointsWithDescriptors &keyPoints, const cv::Mat *mask) override;
    // The pyramid of the last detection.
    cv::Mat visualize() override;

    // Most corners kept per level; they add up to the key point count.
    std::vector<int> levelQuotas() const;

private:
    struct Described {
        cv::KeyPoint keyPoint;
        std::array<std::uint8_t, tracker::ORB_DESCRIPTOR_BYTES> descriptor;
    };
    struct MergedDescriptor {
        std::uint32_t owner;
        std::int32_t octave;
        float angle;
        std::array<std::uint8_t, tracker::ORB_DESCRIPTOR_BYTES> descriptor;
    };

    void merge(const std::vector<Described> &described);
    void emit(KeyPointsWithDescriptors &keyPoints);

    const odometry::Parameters parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<odometry::ParametersTracker> levelParameters;
    std::vector<std::shared_ptr<tracker::FeatureDetector>> levelDetectors;
    const std::array<int, 17> orientationTable;
    const tracker::SamplingPattern &pattern;

    cv::Mat blurred;
    std::vector<tracker::Feature::Point> corners;
    const std::vector<tracker::Feature::Point> noExistingPoints;
    std::vector<cv::KeyPoint> oriented;
    std::vector<Described> described;
    std::vector<cv::Point2f> mergedPoints;
    std::vector<MergedDescriptor> mergedDescriptors;
    std::vector<std::uint32_t> descriptorOrder;
    std::vector<std::uint32_t> ownerStart;
};

} // namespace slam

#endif
