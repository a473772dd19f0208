#ifndef ORVANTA_SOLVER_TERMS_QUATERNION_HELPERS_H
#define ORVANTA_SOLVER_TERMS_QUATERNION_HELPERS_H

// Quaternion and rotation helpers of the optimisers. Quaternions here are
// util's (util/math/quaternion.h: Hamilton products, the same rotation
// matrices) in the storage order of the parameter blocks and records,
// x, y, z, w; with an orientation block, the rotation takes body coordinates
// to the world. Whatever util computes is taken from util through its
// scalar-last conversions; what is the optimisers' own is defined here: the
// orientation step δ standing for q ⊗ Exp(2δ), its exponential, logarithm
// and difference, and the Jacobians by the four stored coefficients (columns
// x, y, z, w). Matrices are column-major. Nothing normalises. The
// out-of-line templates are instantiated for float and double in
// quaternion_helpers.cpp.

#include "util/math/quaternion.h"

#include <Eigen/Core>
#include <Eigen/Geometry> // cross products

namespace solver {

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

// --- What util computes, in the storage order of the blocks ----------------

// q in util's scalar-first order, for the helpers util has only in that order.
template <class T>
Vector4<T> scalarFirst(const Vector4<T> &q) {
    return util::quaternionToScalarFirst(util::quaternionFromScalarLast(q));
}

template <class T>
Vector4<T> quaternionConjugate(const Vector4<T> &q) {
    return util::quaternionToScalarLast(util::quaternionFromScalarLast(q).conjugate());
}

// Hamilton product a ⊗ b.
template <class T>
Vector4<T> quaternionMultiply(const Vector4<T> &a, const Vector4<T> &b) {
    return util::quaternionToScalarLast(
        util::quaternionProduct(util::quaternionFromScalarLast(a), util::quaternionFromScalarLast(b)));
}

// q·v by the unit-quaternion formula t = 2(u × v), v + w·t + u × t.
template <class T, class Derived>
Vector3<T> rotateVector(const Vector4<T> &q, const Eigen::MatrixBase<Derived> &vector) {
    return util::rotateByQuaternion(util::quaternionFromScalarLast(q), Vector3<T>(vector));
}

// Rotation matrix by the unit-quaternion formula (1 - 2(y² + z²), ...).
template <class T>
Matrix3<T> unitRotationMatrix(const Vector4<T> &q) {
    return util::unitQuaternionToRotationMatrix(util::quaternionFromScalarLast(q));
}

// L(q) with q ⊗ p = L(q)·p.
template <class T>
Matrix4<T> quaternionLeftMatrix(const Vector4<T> &q) {
    return util::scalarLastMatrix(util::leftProductMatrix(scalarFirst(q)));
}
// R(q) with p ⊗ q = R(q)·p.
template <class T>
Matrix4<T> quaternionRightMatrix(const Vector4<T> &q) {
    return util::scalarLastMatrix(util::rightProductMatrix(scalarFirst(q)));
}
// C(q) in the homogeneous form (|q|² times a rotation) and in `derivative` the
// derivative of its nine entries (column-major order) by x, y, z, w.
template <class T>
Matrix3<T> rotationMatrixWithQuaternionJacobian(const Vector4<T> &q, Matrix94<T> &derivative) {
    Eigen::Matrix<T, 3, 12> blocks; // ∂C/∂w, ∂C/∂x, ∂C/∂y, ∂C/∂z side by side
    const Matrix3<T> c = util::quaternionToRotationMatrixDerivative(scalarFirst(q), blocks);
    derivative = util::scalarLastColumns(Eigen::Map<const Matrix94<T>>(blocks.data()));
    return c;
}

// --- The optimisers' own: the orientation step, Jacobians by coefficients --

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

} // namespace solver

#endif
