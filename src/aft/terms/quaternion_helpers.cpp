/*
 * Quaternion algebra for the residual terms, with coefficients stored as x, y, z, w. The product
 * matrices turn quaternion products into matrix products, which is how the Jacobians of the
 * exponential and the logarithm are chained. quaternionPlus and rotationDifference share one
 * convention: a tangent step is half a rotation vector applied on the right, so for unit
 * quaternions and small steps the second recovers the step the first applied. Depth projection and
 * random-walk weighting are separate small helpers.
 */
#include "aft/terms/quaternion_helpers.h"

#include "util/math/quaternion.h"

#include <cmath>

namespace aft {

// The matrix L(q) with L(q) * p = q ⊗ p; it is also the derivative of that product by p.
template <class T>
Matrix4<T> quaternionLeftMatrix(const Vector4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Matrix4<T> l;
    // clang-format off
    l <<  w, -z,  y, x,
          z,  w, -x, y,
         -y,  x,  w, z,
         -x, -y, -z, w;
    // clang-format on
    return l;
}

// The counterpart for the other side: R(q) * p = p ⊗ q. Only the signs of the cross-product part
// differ from the left matrix.
template <class T>
Matrix4<T> quaternionRightMatrix(const Vector4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Matrix4<T> r;
    // clang-format off
    r <<  w,  z, -y, x,
         -z,  w,  x, y,
          y, -x,  w, z,
         -x, -y, -z, w;
    // clang-format on
    return r;
}

Eigen::Matrix<double, 4, 3> quaternionLeftMatrixVectorRows(const Eigen::Vector4d &q) {
    return quaternionLeftMatrix<double>(q).leftCols<3>();
}

Eigen::Vector4d quaternionExpWithJacobian(const Eigen::Vector3d &theta, Eigen::Matrix<double, 4, 3> *jacobian) {
    const double c = theta.squaredNorm();
    double s, w;
    // (1e-5)² as double rounds it: the test is |θ| < 1e-5.
    if (c < 1.0000000000000002e-10) {
        // Series for sin(t/2)/t and cos(t/2) with c = t², which avoid 0/0 at a zero rotation. The
        // -1/24 and -1/4 below are the limits of k and -s/2 in the other branch.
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
            // The derivative of s by t, divided by t, so that k * theta * thetaᵀ is the part of
            // the Jacobian due to the changing length.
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
    // Doubling turns the half-angle step into a rotation vector: a delta of 0.05 about z turns by
    // 0.1 rad. The same 2 returns in the Jacobian by the chain rule.
    const Eigen::Vector4d e = quaternionExpWithJacobian(2 * delta, jacobian ? &expJacobian : nullptr);
    if (jacobian) *jacobian = quaternionLeftMatrix<double>(q) * (2 * expJacobian);
    return quaternionMultiply<double>(q, e);
}

// Returns f * v with f computed from w alone, which gives the rotation vector only for a unit
// quaternion. The Jacobian likewise treats the four coefficients as independent, with g the
// derivative of f by w.
template <class T>
Vector3<T> quaternionLog(const Vector4<T> &q, Matrix34<T> *jacobian) {
    const T w = q.w();
    const T s = w < T(0) ? T(-1) : T(1);
    T f, g;
    // Below about 0.009 rad, b nears zero and the quotients lose precision, so f takes its limit.
    // A w rounded slightly past 1 also goes there and never reaches acos.
    if (s * w < T(0.99999)) {
        // acos of s·w: the shorter-path representative for either sign of w.
        const T b = T(1) - w * w;
        const T angle = std::acos(s * w);
        f = T(2) * s * angle / std::sqrt(b);
        g = T(2) * s * angle * w * std::pow(b, T(-1.5)) - T(2) / b;
    } else {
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
    const Vector4<T> r = quaternionMultiply(bConjugate, a);
    if (!jacobian) return T(0.5) * quaternionLog(r);
    // The Jacobian is by a only; b is treated as fixed.
    Matrix34<T> logJacobian;
    const Vector3<T> delta = T(0.5) * quaternionLog(r, &logJacobian);
    *jacobian = T(0.5) * logJacobian * quaternionLeftMatrix(bConjugate);
    return delta;
}

template <class T>
Matrix3<T> rotationMatrixWithQuaternionJacobian(const Vector4<T> &q, Matrix94<T> &derivative) {
    Eigen::Matrix<T, 3, 12> blocks;
    const Matrix3<T> c =
        util::quaternionToRotationMatrixDerivative(Eigen::Matrix<T, 4, 1>(q.w(), q.x(), q.y(), q.z()), blocks);
    // Blocks come in the order w, x, y, z; storage order puts w last.
    for (int k = 0; k < 4; ++k) {
        // Storage x (k = 0) reads block 1, values 9 to 17, and w (k = 3) reads block 0. Blocks are
        // contiguous because the 3x12 matrix is column-major.
        const int block = k == 3 ? 0 : k + 1;
        derivative.col(k) = Eigen::Map<const Eigen::Matrix<T, 9, 1>>(blocks.data() + 9 * block);
    }
    return c;
}

// Returns x/h, y/h and the inverse depth: u = (2, 1, 4) gives (0.5, 0.25, 0.25). A point at or
// behind the floor is divided by minDepth instead.
template <class T>
Vector3<T> projectInverseDepth(const Matrix3<T> &m, const Vector3<T> &p, T minDepth) {
    const Vector3<T> u = m * p;
    const T h = u.z() > minDepth ? u.z() : minDepth; // NaN takes the floor
    return Vector3<T>(u.x() / h, u.y() / h, T(1) / h);
}

// Computes 1 / (sigma * sqrt(t)): 0.02 over t = 4 gives 25. Both must be positive for a finite
// weight.
template <class T>
T randomWalkWeight(T sigma, T t) {
    const T product = std::sqrt(t) * sigma;
    return T(1.0 / double(product));
}

// The template bodies live in this source file, so a new helper template used elsewhere needs a
// line here.
#define ORVANTA_AFT_QUATERNION_HELPERS(T)                                                                              \
    template Matrix4<T> quaternionLeftMatrix<T>(const Vector4<T> &);                                                   \
    template Matrix4<T> quaternionRightMatrix<T>(const Vector4<T> &);                                                  \
    template Vector3<T> quaternionLog<T>(const Vector4<T> &, Matrix34<T> *);                                           \
    template Vector3<T> rotationDifference<T>(const Vector4<T> &, const Vector4<T> &, Matrix34<T> *);                  \
    template Matrix3<T> rotationMatrixWithQuaternionJacobian<T>(const Vector4<T> &, Matrix94<T> &);                    \
    template Vector3<T> projectInverseDepth<T>(const Matrix3<T> &, const Vector3<T> &, T);                             \
    template T randomWalkWeight<T>(T, T);
ORVANTA_AFT_QUATERNION_HELPERS(float)
ORVANTA_AFT_QUATERNION_HELPERS(double)

} // namespace aft
