#ifndef ORVANTA_CALIBCORE_CALIBRATION_CROSSING_SQUARE_MASK_H
#define ORVANTA_CALIBCORE_CALIBRATION_CROSSING_SQUARE_MASK_H

// A printed AprilGrid has a black square at every crossing of the gaps
// between its tags, touching the four tag corners around it. The tag library
// segments the image into dark and light regions and sees a tag and the
// squares at its corners as one region, whose outline is not the tag's. With
// some tags found, each square near a found tag is placed by that tag's
// homography and the others by the whole grid's; painting them white leaves
// the library the tags alone.

#include "tag_corner_detector.h"

#include <opencv2/core.hpp>

#include <vector>

namespace calibcore {

// The image with every crossing square painted white, or an empty image when
// the tags (valid ones inside the grid, at least four) do not fix the grid's
// homography.
cv::Mat withCrossingSquaresMasked(const cv::Mat &gray, const std::vector<TagDetection> &tags,
                                  const AprilGridLayout &layout);

} // namespace calibcore

#endif
