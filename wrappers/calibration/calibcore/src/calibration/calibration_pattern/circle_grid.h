#ifndef ORVANTA_CALIBCORE_CALIBRATION_CIRCLE_GRID_H
#define ORVANTA_CALIBCORE_CALIBRATION_CIRCLE_GRID_H

#include <opencv2/core.hpp>

#include <vector>

namespace calibcore {

// The detector's centres (width x height of them) with the rows reversed
// when the grid appears mirrored, so that ids keep to the target's layout.
std::vector<cv::Point2f> orderCircleGridRows(const std::vector<cv::Point2f> &centres, int width, int height);

} // namespace calibcore

#endif
