#ifndef ORVANTA_API_INPUTS_DEPTH_IMAGE_H
#define ORVANTA_API_INPUTS_DEPTH_IMAGE_H

// Caller depth data as the session hands it on: depth frames read 16-bit
// values, so 8-bit depth is widened before it reaches one.

#include "orvanta/types.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

namespace util {
class Bitmap;
}

namespace api {

// A header over the caller's data: GRAY gives 8-bit, GRAY16 16-bit values;
// other formats fail with "Unsupported depth format %d".
cv::Mat depthMatrixFromData(int width, int height, const std::uint8_t *data, orvanta::ColorFormat format);

// The bitmap itself when it holds 16-bit depth, else a 16-bit copy.
std::shared_ptr<util::Bitmap> asDepthBitmap(const std::shared_ptr<util::Bitmap> &depth);

// A 16-bit depth bitmap of the matrix: shares 16-bit data, widens 8-bit data.
std::shared_ptr<util::Bitmap> depthBitmapOf(const cv::Mat &depth);

} // namespace api

#endif
