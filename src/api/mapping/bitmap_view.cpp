/*
 * Wraps a bitmap's pixels in a matrix header without copying, deriving the element type from the
 * colour format.
 */
#include "api/mapping/bitmap_view.h"

#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace slam {

cv::Mat viewOf(const orvanta::Bitmap &bitmap) {
    if (const auto *own = dynamic_cast<const util::Bitmap *>(&bitmap)) return own->getMat();
    // Other bitmaps have packed rows.
    const orvanta::ColorFormat format = bitmap.getColorFormat();
    const int channels = util::channelCount(format);
    int depth = CV_8U;
    switch (util::dataType(format)) {
    case util::Bitmap::DataType::UINT16: depth = CV_16U; break;
    case util::Bitmap::DataType::FLOAT32: depth = CV_32F; break;
    case util::Bitmap::DataType::UINT8: depth = CV_8U; break;
    default: util::throwError("Unsupported color format %d of a mapping frame image.", int(format));
    }
    // No row step is passed, so OpenCV assumes packed rows. The const_cast merely satisfies its
    // constructor; callers must not write through the view.
    return cv::Mat(bitmap.getHeight(), bitmap.getWidth(), CV_MAKETYPE(depth, channels),
                   const_cast<std::uint8_t *>(bitmap.getConstData()));
}

} // namespace slam
