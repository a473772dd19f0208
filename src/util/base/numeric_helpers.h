#ifndef ORVANTA_UTIL_BASE_NUMERIC_HELPERS_H
#define ORVANTA_UTIL_BASE_NUMERIC_HELPERS_H

// Headings, uncertainty figures and spreads of samples.

#include <Eigen/Core>

namespace util {

// Degrees clockwise from north to radians counter-clockwise from east; not wrapped.
double compassHeadingToAngle(double headingDegrees);

// Square root of the Frobenius norm of the horizontal 2x2 block: metres for a
// covariance in square metres.
double horizontalUncertainty(const Eigen::Matrix3d &positionCovariance);

// Sample standard deviation (n − 1 in the denominator); 0 for fewer than two values.
double standardDeviation(const Eigen::VectorXd &values);

} // namespace util

#endif
