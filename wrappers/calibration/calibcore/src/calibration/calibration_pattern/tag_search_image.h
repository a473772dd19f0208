#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_SEARCH_IMAGE_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_SEARCH_IMAGE_H

// The image the tag library searches for tag outlines. The library splits
// the image into dark and light at the midpoint of the local darkest and
// lightest grey; on a printed grid the black squares at the gap crossings
// touch the tag corners, and the pixels where they touch are that midpoint
// grey, so noise decides whether a tag's border and its squares form one
// dark region (no tag outline) or not. Passed through a concave curve, the
// grey halfway between black and white lies above the midpoint of the
// curved black and white whatever their levels: the touching pixels read
// light, the tags stand apart from the squares, and every dark area thins by
// a fraction of the blur, which leaves data cells of two pixels intact.
// Corners are refined on the image as it was taken.

#include <opencv2/core.hpp>

namespace calibcore {

// gray: 8-bit single channel. The same size and type, grey levels g mapped
// to 255 sqrt(g / 255).
cv::Mat tagSearchImage(const cv::Mat &gray);

} // namespace calibcore

#endif
