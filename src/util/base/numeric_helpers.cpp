/*
 * Stateless formulas for headings, covariances and sample spreads.
 */
#include "util/base/numeric_helpers.h"

#include <cmath>

namespace util {

double compassHeadingToAngle(double headingDegrees) {
    // North (0) gives pi/2, east (90) gives 0, south (180) gives -pi/2.
    return 1.5707963267948966 - headingDegrees * 0.017453292519943295;
}

double horizontalUncertainty(const Eigen::Matrix3d &c) { return std::sqrt(c.block<2, 2>(0, 0).norm()); }

double standardDeviation(const Eigen::VectorXd &values) {
    const Eigen::Index n = values.size();
    // Keeps n - 1 from being zero below.
    if (n < 2) return 0;
    const double mean = values.sum() / double(n);
    return std::sqrt((values.array() - mean).square().sum() / double(n - 1));
}

} // namespace util
