#ifndef ORVANTA_ODOMETRY_FILTER_EKF_FINITE_CHECK_H
#define ORVANTA_ODOMETRY_FILTER_EKF_FINITE_CHECK_H

// One NaN in a measurement spreads through the gain into every state value
// and the whole covariance, for good; the updates refuse it first.

#include "util/base/error.h"

#include <Eigen/Core>

namespace odometry {

template <class Derived>
void requireFinite(const Eigen::DenseBase<Derived> &values, const char *what) {
    if (!values.allFinite()) util::throwError("Filter update with a non-finite %s.", what);
}

} // namespace odometry

#endif
