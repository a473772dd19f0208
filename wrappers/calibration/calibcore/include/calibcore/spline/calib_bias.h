#ifndef ORVANTA_CALIBCORE_SPLINE_CALIB_BIAS_H
#define ORVANTA_CALIBCORE_SPLINE_CALIB_BIAS_H

// The IMU bias models of the calibration: the parameter vector itself (so it
// reads, writes and takes additive increments like one), plus the calibrated
// sample raw + M·raw − b and the split into bias and scale matrix.

#include <Eigen/Core>

#include <utility>

namespace calibcore {

// b (3), then s0 .. s5 of the lower-triangular M filled column by column.
template <class Scalar = double>
class CalibAccelBias : public Eigen::Matrix<Scalar, 9, 1> {
public:
    using Base = Eigen::Matrix<Scalar, 9, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;

    CalibAccelBias() : Base(Base::Zero()) {}
    template <class Derived>
    CalibAccelBias(const Eigen::MatrixBase<Derived> &other) : Base(other) {}
    template <class Derived>
    CalibAccelBias &operator=(const Eigen::MatrixBase<Derived> &other) {
        Base::operator=(other);
        return *this;
    }

    Mat3 scaleMatrix() const {
        const Base &p = *this;
        Mat3 m;
        m << p(3), Scalar(0), Scalar(0), p(4), p(6), Scalar(0), p(5), p(7), p(8);
        return m;
    }

    // The additive bias and M as stored (without the identity).
    std::pair<Vec3, Mat3> biasAndScale() const { return {this->template head<3>(), scaleMatrix()}; }

    Vec3 calibrated(const Vec3 &raw) const { return raw + scaleMatrix() * raw - this->template head<3>(); }
};

// b (3), then the 9 entries of a full M in column-major order.
template <class Scalar = double>
class CalibGyroBias : public Eigen::Matrix<Scalar, 12, 1> {
public:
    using Base = Eigen::Matrix<Scalar, 12, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;

    CalibGyroBias() : Base(Base::Zero()) {}
    template <class Derived>
    CalibGyroBias(const Eigen::MatrixBase<Derived> &other) : Base(other) {}
    template <class Derived>
    CalibGyroBias &operator=(const Eigen::MatrixBase<Derived> &other) {
        Base::operator=(other);
        return *this;
    }

    Mat3 scaleMatrix() const { return Eigen::Map<const Mat3>(this->data() + 3); }

    std::pair<Vec3, Mat3> biasAndScale() const { return {this->template head<3>(), scaleMatrix()}; }

    Vec3 calibrated(const Vec3 &raw) const { return raw + scaleMatrix() * raw - this->template head<3>(); }
};

} // namespace calibcore

#endif
