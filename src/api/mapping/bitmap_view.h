#ifndef ORVANTA_API_MAPPING_BITMAP_VIEW_H
#define ORVANTA_API_MAPPING_BITMAP_VIEW_H

// Read access to the pixels of a public bitmap as an OpenCV matrix, whatever
// bitmap class holds them (the system's own bitmaps may have padded rows).

#include "orvanta/bitmap.h"

#include <opencv2/core.hpp>

namespace slam {

// Shares the bitmap's pixels; valid while the bitmap is.
cv::Mat viewOf(const orvanta::Bitmap &bitmap);

} // namespace slam

#endif
