#ifndef ORVANTA_CALIBCORE_CAMERA_CAMERA_COMMON_H
#define ORVANTA_CALIBCORE_CAMERA_CAMERA_COMMON_H

// What the seven calibration camera models share: the fixed-size types of
// their contract, the depth threshold and the checked parameter increment.

#include "calibcore/calibration/assertion.h"

#include <Eigen/Core>
#include <Eigen/LU>

namespace calibcore {

template <class Scalar>
struct CameraTypes {
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2 = Eigen::Matrix<Scalar, 2, 2>;
};

// sqrt(1e-10), exactly 1e-5 in double precision: the smallest depth a point
// may have in front of a pinhole-like model.
constexpr double CAMERA_MIN_DEPTH = 1e-5;

// Adds an increment of exactly N entries to the parameter vector. A wrong
// length would read past the increment, so it is checked in every build.
template <int N, class Scalar, class Derived>
void addCheckedIncrement(Eigen::Matrix<Scalar, N, 1> &params, const Eigen::MatrixBase<Derived> &inc) {
    CALIBCORE_ASSERT(inc.size() == N);
    for (int i = 0; i < N; ++i) params(i) += inc(i);
}

} // namespace calibcore

#endif
