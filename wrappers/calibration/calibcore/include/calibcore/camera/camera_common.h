#ifndef ORVANTA_CALIBCORE_CAMERA_CAMERA_COMMON_H
#define ORVANTA_CALIBCORE_CAMERA_CAMERA_COMMON_H

// What the seven calibration camera models share: the parameter vector with
// the fixed-size types of their contract, the depth threshold and the checked
// parameter increment.

#include "calibcore/calibration/assertion.h"

#include <Eigen/Core>
#include <Eigen/LU>

namespace calibcore {

// sqrt(1e-10), exactly 1e-5 in double precision: the smallest depth a point
// may have in front of a pinhole-like model.
constexpr double CAMERA_MIN_DEPTH = 1e-5;

// The parameter vector every model is (N values, fx, fy, cx, cy first) and
// the fixed-size types of the models' common contract.
template <class Scalar, int NumParams>
class CalibCameraBase {
public:
    static constexpr int N = NumParams;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat2 = Eigen::Matrix<Scalar, 2, 2>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    CalibCameraBase() : param_(VecN::Zero()) {}
    explicit CalibCameraBase(const VecN &param) : param_(param) {}

    const VecN &getParam() const { return param_; }

protected:
    // Adds an increment of exactly N entries. A wrong length would read past
    // the increment, so it is checked in every build.
    template <class Derived>
    void addIncrement(const Eigen::MatrixBase<Derived> &inc) {
        CALIBCORE_ASSERT(inc.size() == N);
        for (int i = 0; i < N; ++i) param_(i) += inc(i);
    }

    // (u − cx) / fx, (v − cy) / fy.
    Vec2 normalizedPixel(const Vec2 &pixel) const {
        return Vec2((pixel[0] - param_[2]) / param_[0], (pixel[1] - param_[3]) / param_[1]);
    }

    VecN param_;
};

} // namespace calibcore

#endif
