#ifndef ORVANTA_CALIBCORE_CALIBRATION_TWO_LEVEL_FIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_TWO_LEVEL_FIT_H

// The two grey levels of a dark pattern on a bright ground that fit an
// image best, the pattern's darkness (0..1) at each pixel given: the tip fits
// draw the darkness, and the levels follow from it in closed form.

#include <Eigen/Core>

#include <optional>

namespace calibcore {

// The levels' design: a column of ones (the bright level) and one of minus
// the darkness (the contrast), a row per pixel.
Eigen::MatrixXd twoLevelDesign(const Eigen::VectorXd &darkness);

// (bright, contrast) minimising |values - design (bright, contrast)|; none
// where the contrast is not positive (no dark pattern on a bright ground).
std::optional<Eigen::Vector2d> fitTwoLevels(const Eigen::MatrixXd &design, const Eigen::VectorXd &values);

} // namespace calibcore

#endif
