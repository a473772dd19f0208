/*
 * Interpolates gray levels between pixels, with the bounds test kept apart so that callers who
 * have already checked a point can skip it.
 */
#ifndef ORVANTA_CALIBCORE_CALIBRATION_GRAY_SAMPLING_H
#define ORVANTA_CALIBCORE_CALIBRATION_GRAY_SAMPLING_H

// Bilinear samples of an 8-bit single-channel image, pixel centres at whole
// numbers.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace calibcore {

// The last pixel centres count as inside. Two rows and columns are needed for the four neighbours;
// a NaN coordinate fails the comparisons.
inline bool insideForBilinear(const cv::Mat &gray, const Eigen::Vector2d &p) {
    return gray.cols >= 2 && gray.rows >= 2 && p.x() >= 0.0 && p.y() >= 0.0 && p.x() <= gray.cols - 1.0 &&
           p.y() <= gray.rows - 1.0;
}

// p must be inside (insideForBilinear).
inline double bilinearInside(const cv::Mat &gray, const Eigen::Vector2d &p) {
    // The clamp keeps x0 + 1 in the image: with 10 columns, x = 9 gives x0 = 8 and fx = 1.
    const int x0 = std::min(int(p.x()), gray.cols - 2), y0 = std::min(int(p.y()), gray.rows - 2);
    const double fx = p.x() - x0, fy = p.y() - y0;
    const std::uint8_t *row0 = gray.ptr<std::uint8_t>(y0), *row1 = gray.ptr<std::uint8_t>(y0 + 1);
    return (1 - fy) * ((1 - fx) * row0[x0] + fx * row0[x0 + 1]) + fy * ((1 - fx) * row1[x0] + fx * row1[x0 + 1]);
}

inline std::optional<double> bilinear(const cv::Mat &gray, const Eigen::Vector2d &p) {
    if (!insideForBilinear(gray, p)) return std::nullopt;
    return bilinearInside(gray, p);
}

} // namespace calibcore

#endif
