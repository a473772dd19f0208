#include "odometry/pointcloud/image_colors.h"

#include "util/base/error.h"

namespace odometry {

ImageColorReader::ImageColorReader(const cv::Mat &image) : image(image) {
    const int n = image.channels();
    if (n != 1 && n != 3 && n != 4) util::throwError("invalid number of channels");
    // Wider channels would be read as bytes of the wrong value.
    if (image.depth() != CV_8U)
        util::throwError("Point-cloud colours need an 8-bit image (OpenCV depth %d).", image.depth());
}

ImageColorReader::Rgb ImageColorReader::at(const Eigen::Vector2d &pixel) const {
    Rgb rgb{{0, 0, 0}};
    // Truncated as the coordinates stand; NaN and far-off values stay outside.
    if (!(pixel.x() > -1.0 && pixel.y() > -1.0 && pixel.x() < double(image.cols) && pixel.y() < double(image.rows)))
        return rgb;
    const int x = int(pixel.x()), y = int(pixel.y());
    const int n = image.channels();
    const std::uint8_t *p = image.ptr<std::uint8_t>(y) + std::size_t(x) * std::size_t(n);
    if (n == 1) {
        rgb = {{p[0], p[0], p[0]}};
    } else {
        rgb = {{p[0], p[1], p[2]}};
    }
    return rgb;
}

} // namespace odometry
