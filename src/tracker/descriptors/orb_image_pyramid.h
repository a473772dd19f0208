#ifndef ORVANTA_TRACKER_DESCRIPTORS_ORB_IMAGE_PYRAMID_H
#define ORVANTA_TRACKER_DESCRIPTORS_ORB_IMAGE_PYRAMID_H

// Fixed-size image pyramid of the built-in ORB detector: allocated once for
// an image size, refilled for every image, each level from the one above.

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class ImagePyramid {
public:
    virtual ~ImagePyramid();
    virtual void compute(const cv::Mat &image) = 0;
    virtual std::size_t size() const = 0;
    // Level 0 is the full image.
    virtual cv::Mat &level(std::size_t i) = 0;
    // Level 0 with every smaller level pasted into its top-left corner.
    virtual cv::Mat composite() const = 0;

    // `orbLevels` levels, each `orbScaleFactor` times smaller than the one above.
    static std::unique_ptr<ImagePyramid> build(int width, int height, const odometry::ParametersSlam &parameters);
};

} // namespace slam

#endif
