#ifndef ORVANTA_CALIBCORE_CALIBRATION_BRIGHT_MARGIN_H
#define ORVANTA_CALIBCORE_CALIBRATION_BRIGHT_MARGIN_H

// Whether the image stays bright beyond an edge: the grid does not say how
// wide a margin it leaves round its outline, but the pixels there do.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <vector>

namespace calibcore {

// gray: 8-bit single channel. feet: points along the edge; outward: the unit
// normal away from the tag. Whether every sample from `nearest` to
// `farthest` px out from each foot lies in the image within `tolerance` of
// the `bright` level.
bool brightBeyondEdge(const cv::Mat &gray, const std::vector<Eigen::Vector2d> &feet, const Eigen::Vector2d &outward,
                      double nearest, double farthest, double bright, double tolerance);

} // namespace calibcore

#endif
