/*
 * Converts orientation steps to quaternions and back, with optional derivatives. quaternionPlus
 * multiplies q on the right by the exponential of 2δ, and rotationDifference recovers δ as half
 * the logarithm of b* ⊗ a, so the factors 2 and 0.5 must change together. Exponential and
 * logarithm each switch formula near zero rotation, where the closed form would divide by a
 * vanishing number. No state is kept between calls.
 */
#include "solver/terms/quaternion_helpers.h"

#include <cmath>

namespace solver {

Eigen::Matrix<double, 4, 3> quaternionLeftMatrixVectorRows(const Eigen::Vector4d &q) {
    return quaternionLeftMatrix<double>(q).leftCols<3>();
}

Eigen::Vector4d quaternionExpWithJacobian(const Eigen::Vector3d &theta, Eigen::Matrix<double, 4, 3> *jacobian) {
    const double c = theta.squaredNorm();
    double s, w;
    // (1e-5)² as double rounds it: the test is |θ| < 1e-5.
    if (c < 1.0000000000000002e-10) {
        // Series of sin(t/2)/t and cos(t/2) in c = t², which avoid 0/0; θ = 0 yields exactly (0,
        // 0, 0, 1).
        s = 0.5 - c / 48.0;
        w = 1.0 - c / 8.0;
        if (jacobian) {
            jacobian->topRows<3>() = s * Eigen::Matrix3d::Identity() - theta * theta.transpose() / 24.0;
            jacobian->row(3) = -theta.transpose() / 4.0;
        }
    } else {
        const double t = std::sqrt(c);
        s = std::sin(t / 2) / t;
        w = std::cos(t / 2);
        if (jacobian) {
            // k is the derivative of s by t, divided by t. It tends to -1/24 as t goes to 0,
            // matching the term in the small-angle branch.
            const double k = (w / 2 - s) / c;
            jacobian->topRows<3>() = s * Eigen::Matrix3d::Identity() + k * theta * theta.transpose();
            jacobian->row(3) = -(s / 2) * theta.transpose();
        }
    }
    return Eigen::Vector4d(s * theta.x(), s * theta.y(), s * theta.z(), w);
}

Eigen::Vector4d quaternionPlus(const Eigen::Vector3d &delta, const Eigen::Vector4d &q,
                               Eigen::Matrix<double, 4, 3> *jacobian) {
    Eigen::Matrix<double, 4, 3> expJacobian;
    const Eigen::Vector4d e = quaternionExpWithJacobian(2 * delta, jacobian ? &expJacobian : nullptr);
    // Chain rule through the argument 2δ. At δ = 0 the upper part of 2·expJacobian is the
    // identity, which leaves the first three columns of L(q).
    if (jacobian) *jacobian = quaternionLeftMatrix<double>(q) * (2 * expJacobian);
    return quaternionMultiply<double>(q, e);
}

template <class T>
Vector3<T> quaternionLog(const Vector4<T> &q, Matrix34<T> *jacobian) {
    const T w = q.w();
    // w = 0 counts as positive, so s is never zero and s·w never negative.
    const T s = w < T(0) ? T(-1) : T(1);
    T f, g;
    if (s * w < T(0.99999)) {
        // acos of s·w: the shorter-path representative for either sign of w.
        const T b = T(1) - w * w;
        const T angle = std::acos(s * w);
        f = T(2) * s * angle / std::sqrt(b);
        g = T(2) * s * angle * w * std::pow(b, T(-1.5)) - T(2) / b;
    } else {
        // Also catches s·w slightly above 1 from rounding, which acos would turn into NaN. The
        // factor is held at its limit 2s, hence g = 0.
        f = T(2) * s;
        g = T(0);
    }
    const Vector3<T> v = q.template head<3>();
    if (jacobian) {
        jacobian->template leftCols<3>() = f * Matrix3<T>::Identity();
        jacobian->col(3) = g * v;
    }
    return f * v;
}

template <class T>
Vector3<T> rotationDifference(const Vector4<T> &a, const Vector4<T> &b, Matrix34<T> *jacobian) {
    const Vector4<T> bConjugate = quaternionConjugate(b);
    // For a = -b with unit b this is (0, 0, 0, -1), whose logarithm is zero: both signs of a
    // quaternion count as the same orientation.
    const Vector4<T> r = quaternionMultiply(bConjugate, a);
    if (!jacobian) return T(0.5) * quaternionLog(r);
    Matrix34<T> logJacobian;
    const Vector3<T> delta = T(0.5) * quaternionLog(r, &logJacobian);
    *jacobian = T(0.5) * logJacobian * quaternionLeftMatrix(bConjugate);
    return delta;
}

#define ORVANTA_SOLVER_QUATERNION_HELPERS(T)                                                                           \
    template Vector3<T> quaternionLog<T>(const Vector4<T> &, Matrix34<T> *);                                           \
    template Vector3<T> rotationDifference<T>(const Vector4<T> &, const Vector4<T> &, Matrix34<T> *);
ORVANTA_SOLVER_QUATERNION_HELPERS(float)
ORVANTA_SOLVER_QUATERNION_HELPERS(double)

} // namespace solver
