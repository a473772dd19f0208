#ifndef ORVANTA_AFT_TERMS_QUATERNION_HELPERS_H
#define ORVANTA_AFT_TERMS_QUATERNION_HELPERS_H

// Quaternion and rotation helpers of the optimisers. Unlike util/quaternion.h
// (scalar first, read world-to-local), quaternions here are stored x, y, z, w,
// rotate body vectors into the world and multiply with the Hamilton product.
// An orientation step δ stands for q ⊗ Exp(2δ). Matrices are column-major and
// Jacobians by a quaternion have the columns x, y, z, w. Nothing normalises.
// Templates are instantiated for float and double in quaternion_helpers.cpp.

#include <Eigen/Core>
#include <Eigen/Geometry> // cross products

namespace aft {

template <class T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <class T>
using Vector4 = Eigen::Matrix<T, 4, 1>;
template <class T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;
template <class T>
using Matrix4 = Eigen::Matrix<T, 4, 4>;
template <class T>
using Matrix34 = Eigen::Matrix<T, 3, 4>;
template <class T>
using Matrix94 = Eigen::Matrix<T, 9, 4>;

// L(q) with q ⊗ p = L(q)·p.
template <class T>
Matrix4<T> quaternionLeftMatrix(const Vector4<T> &q);
// R(q) with p ⊗ q = R(q)·p.
template <class T>
Matrix4<T> quaternionRightMatrix(const Vector4<T> &q);
// P(q), the first three columns of L(q): ∂(q ⊗ Exp(2δ))/∂δ at δ = 0.
Eigen::Matrix<double, 4, 3> quaternionLeftMatrixVectorRows(const Eigen::Vector4d &q);

// Exp(θ) = (sin(|θ|/2)·θ/|θ|, cos(|θ|/2)); below |θ| = 1e-5 its second-order
// expansion. `jacobian` (may be null) receives ∂Exp/∂θ.
Eigen::Vector4d quaternionExpWithJacobian(const Eigen::Vector3d &theta,
                                          Eigen::Matrix<double, 4, 3> *jacobian = nullptr);
// q ⊗ Exp(2δ); `jacobian` (may be null) receives its derivative by δ.
Eigen::Vector4d quaternionPlus(const Eigen::Vector3d &delta, const Eigen::Vector4d &q,
                               Eigen::Matrix<double, 4, 3> *jacobian = nullptr);

// Rotation vector of q, taken from whichever of q and -q has the non-negative
// scalar part (angle at most π); `jacobian` (may be null) receives its
// derivative by the four coefficients.
template <class T>
Vector3<T> quaternionLog(const Vector4<T> &q, Matrix34<T> *jacobian = nullptr);
// δ with b ⊗ Exp(2δ) = a: half the rotation vector of b* ⊗ a. `jacobian` (may
// be null) receives ∂δ/∂a.
template <class T>
Vector3<T> rotationDifference(const Vector4<T> &a, const Vector4<T> &b, Matrix34<T> *jacobian = nullptr);
// C(q) in the homogeneous form (|q|² times a rotation) and in `derivative` the
// derivative of its nine entries (column-major order) by x, y, z, w.
template <class T>
Matrix3<T> rotationMatrixWithQuaternionJacobian(const Vector4<T> &q, Matrix94<T> &derivative);

// (u.x/h, u.y/h, 1/h) for u = M·p, h = u.z floored at minDepth (also when
// u.z is not a number).
template <class T>
Vector3<T> projectInverseDepth(const Matrix3<T> &m, const Vector3<T> &p, T minDepth);
// 1/(√t·σ): the product in T, the quotient in double, then rounded to T.
template <class T>
T randomWalkWeight(T sigma, T t);

// --- Small inline pieces the terms share -------------------------------------

template <class T>
Vector4<T> quaternionConjugate(const Vector4<T> &q) {
    return Vector4<T>(-q.x(), -q.y(), -q.z(), q.w());
}

// Hamilton product a ⊗ b of x, y, z, w vectors.
template <class T>
Vector4<T> quaternionMultiply(const Vector4<T> &a, const Vector4<T> &b) {
    return Vector4<T>(a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
                      a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
                      a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w(),
                      a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z());
}

// q·v by the unit-quaternion formula t = 2(u × v), v + w·t + u × t.
template <class T, class Derived>
Vector3<T> rotateVector(const Vector4<T> &q, const Eigen::MatrixBase<Derived> &vector) {
    const Vector3<T> v = vector;
    const Vector3<T> u = q.template head<3>();
    const Vector3<T> t = T(2) * u.cross(v);
    return v + q.w() * t + u.cross(t);
}

// Rotation matrix by the unit-quaternion formula (1 - 2(y² + z²), ...).
template <class T>
Matrix3<T> unitRotationMatrix(const Vector4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Matrix3<T> r;
    // clang-format off
    r << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - w * z), T(2) * (x * z + w * y),
         T(2) * (x * y + w * z), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - w * x),
         T(2) * (x * z - w * y), T(2) * (y * z + w * x), T(1) - T(2) * (x * x + y * y);
    // clang-format on
    return r;
}

// Column k of the result is (∂C/∂q_k)·v, from a derivative laid out as above.
template <class T>
Matrix34<T> derivativeTimes(const Matrix94<T> &derivative, const Vector3<T> &v) {
    Matrix34<T> out;
    for (int k = 0; k < 4; ++k) out.col(k) = Eigen::Map<const Matrix3<T>>(derivative.col(k).data()) * v;
    return out;
}
// Column k of the result is (∂C/∂q_k)ᵀ·v.
template <class T>
Matrix34<T> derivativeTransposeTimes(const Matrix94<T> &derivative, const Vector3<T> &v) {
    Matrix34<T> out;
    for (int k = 0; k < 4; ++k) out.col(k) = Eigen::Map<const Matrix3<T>>(derivative.col(k).data()).transpose() * v;
    return out;
}

// S = diag(-1, -1, -1, 1), the derivative of the conjugate, applied on the right.
template <class Derived>
auto conjugateColumns(const Eigen::MatrixBase<Derived> &m) {
    typename Derived::PlainObject out = m;
    out.template leftCols<3>() *= typename Derived::Scalar(-1);
    return out;
}

} // namespace aft

#endif
