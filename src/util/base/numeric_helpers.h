#ifndef ORVANTA_UTIL_BASE_NUMERIC_HELPERS_H
#define ORVANTA_UTIL_BASE_NUMERIC_HELPERS_H

// Headings, uncertainty figures, spreads of samples and record counts.

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace util {

// Degrees clockwise from north to radians counter-clockwise from east; not wrapped.
double compassHeadingToAngle(double headingDegrees);

// Square root of the Frobenius norm of the horizontal 2x2 block: metres for a
// covariance in square metres.
double horizontalUncertainty(const Eigen::Matrix3d &positionCovariance);

// Sample standard deviation (n − 1 in the denominator); 0 for fewer than two values.
double standardDeviation(const Eigen::VectorXd &values);

// A count the parameter record holds unsigned, clamped to what a signed
// 32-bit count holds.
inline std::int32_t countAsInt32(std::uint32_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(value, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

} // namespace util

#endif
