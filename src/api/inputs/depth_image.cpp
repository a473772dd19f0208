/*
 * Wraps caller depth data in matrices and bitmaps, copying pixels just where 8-bit values must
 * become 16-bit.
 */
#include "api/inputs/depth_image.h"

#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {

// Copies no pixels, so the data must outlive the matrix. Rows are taken as packed: 640 GRAY16
// pixels span 1280 bytes.
cv::Mat depthMatrixFromData(int width, int height, const std::uint8_t *data, orvanta::ColorFormat format) {
    int type = 0;
    switch (format) {
    case orvanta::ColorFormat::GRAY: type = CV_8UC1; break;
    case orvanta::ColorFormat::GRAY16: type = CV_16UC1; break;
    default: util::throwError("Unsupported depth format %d", static_cast<int>(format));
    }
    // Only read.
    return cv::Mat(height, width, type, const_cast<std::uint8_t *>(data));
}

std::shared_ptr<util::Bitmap> depthBitmapOf(const cv::Mat &depth) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    if (depth.depth() == CV_16U) {
        // Shares the pixels; if the matrix is a header over caller data, the bitmap depends on
        // that data too.
        bitmap->getMat() = depth;
    } else {
        // Converts without scaling, so 200 stays 200, into storage of its own.
        depth.convertTo(bitmap->getMat(), CV_16U);
    }
    return bitmap;
}

std::shared_ptr<util::Bitmap> asDepthBitmap(const std::shared_ptr<util::Bitmap> &depth) {
    if (depth->getMat().depth() == CV_16U) return depth;
    return depthBitmapOf(depth->getMat());
}

} // namespace api
