/*
 * Brightens an 8-bit image through a square-root lookup table built on the first call and then
 * reused; grey 64 becomes 128, while 0 and 255 stay.
 */
#include "tag_search_image.h"

#include <opencv2/core.hpp>

#include <cmath>

namespace calibcore {
namespace {

cv::Mat squareRootCurve() {
    cv::Mat table(1, 256, CV_8U);
    for (int g = 0; g < 256; ++g)
        table.at<std::uint8_t>(g) = cv::saturate_cast<std::uint8_t>(255.0 * std::sqrt(g / 255.0));
    return table;
}

} // namespace

cv::Mat tagSearchImage(const cv::Mat &gray) {
    static const cv::Mat curve = squareRootCurve();
    cv::Mat searched;
    cv::LUT(gray, curve, searched);
    return searched;
}

} // namespace calibcore
