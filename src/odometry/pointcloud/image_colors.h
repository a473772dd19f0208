#ifndef ORVANTA_ODOMETRY_POINTCLOUD_IMAGE_COLORS_H
#define ORVANTA_ODOMETRY_POINTCLOUD_IMAGE_COLORS_H

// Colours of point-cloud points read from a camera image at their pixels.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>

namespace odometry {

// Reads an 8-bit image with one channel (grey), three (RGB) or four (RGB and
// a fourth byte that is ignored); any other layout fails with "invalid number
// of channels".
class ImageColorReader {
public:
    using Rgb = std::array<std::uint8_t, 3>;

    explicit ImageColorReader(const cv::Mat &image);

    int channels() const { return image.channels(); }
    // The pixel with the truncated coordinates; black outside the image.
    Rgb at(const Eigen::Vector2d &pixel) const;

private:
    const cv::Mat &image;
};

} // namespace odometry

#endif
