#ifndef ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTORS_H
#define ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTORS_H

// Descriptor kinds of SLAM key points. One kind bundles a detector factory,
// the kind's properties (descriptor length, distance, thresholds) and its
// matching utilities. The kind is the SLAM block's `descriptorType`:
// 0 the built-in ORB detector, 1 OpenCV's ORB, 2 OpenCV's SIFT; the learned
// kinds 3 to 8 are not part of this build.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
struct ParametersSlam;
} // namespace odometry

namespace slam {

class KeyPointsWithDescriptors;
class MapDescriptors;

class DescriptorProperties {
public:
    virtual ~DescriptorProperties();
    // Hamming distance for binary kinds, squared Euclidean distance for float
    // kinds; `words` is descriptorSize() / 8.
    virtual float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const = 0;
    // distance(a, others[i], words) into out[i] for each of the `count` others.
    virtual void distances(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count,
                           std::size_t words, float *out) const;
    // Degrees.
    virtual float maxViewAngle() const = 0;
    virtual float maxScaleRatio() const = 0;
    // The distance limit for a fraction `relative` of the kind's scale.
    virtual float distanceThreshold(std::size_t descriptorBytes, float relative) const = 0;
    // Bytes per descriptor.
    virtual std::size_t descriptorSize() const = 0;

    static std::unique_ptr<DescriptorProperties> build(const odometry::ParametersSlam &parameters);
};

class DescriptorUtils {
public:
    virtual ~DescriptorUtils();
    // One match per query descriptor: the nearest train descriptor, indices
    // given as key-point indices. No threshold, ratio test or cross-check.
    virtual void matchKeyPoints(const KeyPointsWithDescriptors &train, const KeyPointsWithDescriptors &query,
                                std::vector<cv::DMatch> &matches) = 0;
    // For each map point the key frame observes, the nearest other candidate
    // map point within distanceThreshold(relative); indices are map-point ids.
    virtual void matchMapPoints(const MapDescriptors &map, int keyFrameId, const std::vector<int> &candidates,
                                std::vector<cv::DMatch> &matches, float relative) = 0;
    virtual cv::Mat visualize(cv::Mat image, const KeyPointsWithDescriptors &keyPoints, int cameraIndex) = 0;

    // The properties must outlive the utilities.
    static std::unique_ptr<DescriptorUtils> build(const DescriptorProperties &properties,
                                                  const odometry::ParametersSlam &parameters);
};

class Descriptors {
public:
    class Detector {
    public:
        // `image`: 8-bit grey of the detector's size. `keyPoints` is replaced.
        virtual void detect(const cv::Mat &image, KeyPointsWithDescriptors &keyPoints, const cv::Mat *mask) = 0;
        virtual cv::Mat visualize() = 0;
        virtual ~Detector();
    };

    virtual ~Descriptors();
    // The detector keeps its own copy of the parameter record.
    virtual std::unique_ptr<Detector> buildDetector(int width, int height, unsigned keyPointCount, float minResponse,
                                                    const odometry::Parameters &parameters) = 0;
    virtual DescriptorUtils &utils() = 0;
    virtual const DescriptorProperties &properties() const = 0;

    static std::unique_ptr<Descriptors> build(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
