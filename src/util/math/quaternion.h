#ifndef ORVANTA_UTIL_MATH_QUATERNION_H
#define ORVANTA_UTIL_MATH_QUATERNION_H

// Every quaternion helper of the engine: changes of storage order, products,
// rotation matrices and their derivatives, propagation and interpolation.
//
// Storage orders. The same Hamilton quaternion w + xi + yj + zk is kept in
// four layouts, and only the functions named below move between them:
//   - QuaternionWxyz (QuaternionWxyzf): an Eigen 4-vector stored SCALAR FIRST
//     (w, x, y, z). The filter state, the odometry outputs and most helpers
//     here use it; the alias says so at every signature.
//   - Eigen::Quaternion<S> (Eigen::Quaterniond): its constructor takes w first
//     but coeffs() stores SCALAR LAST (x, y, z, w). Used by util::SE3 and the
//     tracker. quaternionFromScalarFirst / quaternionToScalarFirst convert.
//   - QuaternionXyzw (QuaternionXyzwf): an Eigen 4-vector stored SCALAR LAST
//     (x, y, z, w), the memory order of coeffs(). The optimiser's parameter
//     blocks and residual records use it. quaternionFromScalarLast /
//     quaternionToScalarLast convert; scalarLastColumns and scalarLastMatrix
//     reorder matrices over the four coefficients computed here.
//   - orvanta::Quaternion: the public struct, fields x, y, z, w. The engine
//     meets it only at the interface, so its conversions (copyQuaternion,
//     quaternionToScalarFirst, makePose) sit with the other public value
//     types in public_conversions.h.
// Never reinterpret one layout as another (for example QuaternionWxyz from
// coeffs()): the order is the only thing that tells them apart.
//
// Conventions. Products are Hamilton products. An orientation quaternion q
// of the odometry is read world-to-local: R(q) maps world coordinates into
// the local frame. Nothing here normalises unless it says so.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace util {

using QuaternionWxyz = Eigen::Matrix<double, 4, 1>;
using QuaternionWxyzf = Eigen::Matrix<float, 4, 1>;
using QuaternionXyzw = Eigen::Matrix<double, 4, 1>;
using QuaternionXyzwf = Eigen::Matrix<float, 4, 1>;

// --- Storage orders ---------------------------------------------------------

// (w, x, y, z) -> Eigen quaternion and back; exact copies of the components.
inline Eigen::Quaterniond quaternionFromScalarFirst(const QuaternionWxyz &q) {
    // Eigen's four-scalar constructor takes w first and stores it last.
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}
inline Eigen::Quaternionf quaternionFromScalarFirst(const QuaternionWxyzf &q) {
    return Eigen::Quaternionf(q(0), q(1), q(2), q(3));
}
inline QuaternionWxyz quaternionToScalarFirst(const Eigen::Quaterniond &q) {
    return QuaternionWxyz(q.w(), q.x(), q.y(), q.z());
}
inline QuaternionWxyzf quaternionToScalarFirst(const Eigen::Quaternionf &q) {
    return QuaternionWxyzf(q.w(), q.x(), q.y(), q.z());
}

// (x, y, z, w) -> Eigen quaternion and back; exact copies, memory order kept.
template <class Scalar>
Eigen::Quaternion<Scalar> quaternionFromScalarLast(const Eigen::Matrix<Scalar, 4, 1> &q) {
    return Eigen::Quaternion<Scalar>(q(3), q(0), q(1), q(2));
}
template <class Scalar>
Eigen::Matrix<Scalar, 4, 1> quaternionToScalarLast(const Eigen::Quaternion<Scalar> &q) {
    return q.coeffs();
}

// A matrix whose columns follow the coefficients w, x, y, z (a Jacobian by a
// scalar-first quaternion), with its columns moved to x, y, z, w.
template <class Derived>
Eigen::Matrix<typename Derived::Scalar, Derived::RowsAtCompileTime, 4> scalarLastColumns(
    const Eigen::MatrixBase<Derived> &m) {
    static_assert(Derived::ColsAtCompileTime == 4, "one column per coefficient");
    Eigen::Matrix<typename Derived::Scalar, Derived::RowsAtCompileTime, 4> out;
    for (int k = 0; k < 4; ++k) out.col(k) = m.col((k + 1) % 4);
    return out;
}

// A 4×4 matrix acting on scalar-first quaternions (a product matrix), as the
// same map on scalar-last ones: rows and columns moved to x, y, z, w.
template <class Scalar>
Eigen::Matrix<Scalar, 4, 4> scalarLastMatrix(const Eigen::Matrix<Scalar, 4, 4> &m) {
    Eigen::Matrix<Scalar, 4, 4> out;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out(i, k) = m((i + 1) % 4, (k + 1) % 4);
    return out;
}

// --- Products ---------------------------------------------------------------

// Hamilton product a ⊗ b. The Eigen-quaternion form rounds exactly like the
// scalar-first one (not like Eigen's own operator*, which sums in another
// order).
template <class Scalar>
Eigen::Matrix<Scalar, 4, 1> quaternionProduct(const Eigen::Matrix<Scalar, 4, 1> &a,
                                              const Eigen::Matrix<Scalar, 4, 1> &b) {
    return Eigen::Matrix<Scalar, 4, 1>(
        a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3), a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1), a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}
template <class Scalar>
Eigen::Quaternion<Scalar> quaternionProduct(const Eigen::Quaternion<Scalar> &a, const Eigen::Quaternion<Scalar> &b) {
    return quaternionFromScalarFirst(quaternionProduct(quaternionToScalarFirst(a), quaternionToScalarFirst(b)));
}

// L(q) with q ⊗ p = L(q) p: also ∂(q ⊗ p)/∂p.
template <class Scalar>
Eigen::Matrix<Scalar, 4, 4> leftProductMatrix(const Eigen::Matrix<Scalar, 4, 1> &q) {
    Eigen::Matrix<Scalar, 4, 4> m;
    // clang-format off
    m << q(0), -q(1), -q(2), -q(3),
        q(1), q(0), -q(3), q(2),
        q(2), q(3), q(0), -q(1),
        q(3), -q(2), q(1), q(0);
    // clang-format on
    return m;
}

// E(r) with p ⊗ r = E(r) p: also ∂(p ⊗ r)/∂p.
template <class Scalar>
Eigen::Matrix<Scalar, 4, 4> rightProductMatrix(const Eigen::Matrix<Scalar, 4, 1> &r) {
    Eigen::Matrix<Scalar, 4, 4> m;
    // clang-format off
    m << r(0), -r(1), -r(2), -r(3),
        r(1), r(0), r(3), -r(2),
        r(2), -r(3), r(0), r(1),
        r(3), r(2), -r(1), r(0);
    // clang-format on
    return m;
}

QuaternionWxyz quaternionConjugate(const QuaternionWxyz &q);

// q ⊗ (0, v) ⊗ q* as v + 2w(u × v) + u × (2(u × v)), u the vector part, in
// the vector's precision: exact for unit q only.
template <class RotationScalar, class Vector>
Vector rotateByQuaternion(const Eigen::Quaternion<RotationScalar> &q, const Vector &v) {
    using S = typename Vector::Scalar;
    const Eigen::Matrix<S, 3, 1> u(S(q.x()), S(q.y()), S(q.z()));
    const Eigen::Matrix<S, 3, 1> uv2 = S(2) * u.cross(v);
    return v + S(q.w()) * uv2 + u.cross(uv2);
}

// --- Rotation matrices ------------------------------------------------------

namespace detail {

template <class S>
Eigen::Matrix<S, 3, 3> homogeneousRotation(const Eigen::Matrix<S, 4, 1> &q) {
    const S w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix<S, 3, 3> r;
    // clang-format off
    r << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
    // clang-format on
    return r;
}

template <class S>
Eigen::Matrix<S, 3, 3> homogeneousRotationAndDerivative(const Eigen::Matrix<S, 4, 1> &q, Eigen::Matrix<S, 3, 12> &d) {
    const S w = 2 * q(0), x = 2 * q(1), y = 2 * q(2), z = 2 * q(3);
    // clang-format off
    d << w, -z, y, /**/ x, y, z, /**/ -y, x, w, /**/ -z, -w, x,
        z, w, -x, /**/ y, -x, -w, /**/ x, y, z, /**/ w, -z, y,
        -y, x, w, /**/ z, w, -x, /**/ -w, z, -y, /**/ x, y, z;
    // clang-format on
    return homogeneousRotation(q);
}

} // namespace detail

// Homogeneous formula: a quaternion of norm n gives n² times a rotation. Its
// polynomial form is the one the derivative below differentiates. Inline, as
// the derivative is: callers in inner loops keep the entries in registers.
inline Eigen::Matrix3d quaternionToRotationMatrix(const QuaternionWxyz &q) { return detail::homogeneousRotation(q); }
inline Eigen::Matrix3f quaternionToRotationMatrix(const QuaternionWxyzf &q) { return detail::homogeneousRotation(q); }

// R(q), and in `derivative` the blocks [∂R/∂w, ∂R/∂x, ∂R/∂y, ∂R/∂z] side by side.
inline Eigen::Matrix3d quaternionToRotationMatrixDerivative(const QuaternionWxyz &q,
                                                            Eigen::Matrix<double, 3, 12> &derivative) {
    return detail::homogeneousRotationAndDerivative(q, derivative);
}
inline Eigen::Matrix3f quaternionToRotationMatrixDerivative(const QuaternionWxyzf &q,
                                                            Eigen::Matrix<float, 3, 12> &derivative) {
    return detail::homogeneousRotationAndDerivative(q, derivative);
}

// The formula that assumes unit norm (1 - 2(y² + z²) on the diagonal),
// applied as it is: a non-unit quaternion gives a matrix that is neither a
// rotation nor a multiple of one. Equal to Eigen's toRotationMatrix() to the
// last bit, and differs from the homogeneous formula by rounding for unit q.
template <class Scalar>
Eigen::Matrix<Scalar, 3, 3> unitQuaternionToRotationMatrix(const Eigen::Quaternion<Scalar> &q) {
    const Scalar x = q.x(), y = q.y(), z = q.z(), w = q.w();
    const Scalar one(1), two(2);
    Eigen::Matrix<Scalar, 3, 3> r;
    // clang-format off
    r << one - two * (y * y + z * z), two * (x * y - w * z), two * (x * z + w * y),
        two * (x * y + w * z), one - two * (x * x + z * z), two * (y * z - w * x),
        two * (x * z - w * y), two * (y * z + w * x), one - two * (x * x + y * y);
    // clang-format on
    return r;
}
inline Eigen::Matrix3d unitQuaternionToRotationMatrix(const QuaternionWxyz &q) {
    return unitQuaternionToRotationMatrix(quaternionFromScalarFirst(q));
}

// Scalar-first quaternion of a 3x3 rotation block of any scalar type, not
// normalised. Trace branch when the trace is positive, otherwise the branch
// of the largest diagonal entry (ties keep the earlier index), which stays
// well conditioned up to and at 180 degrees. Eigen's Quaternion(Matrix3)
// takes the same branches and signs; its trace may round differently.
template <class Scalar, class Block>
Eigen::Matrix<Scalar, 4, 1> rotationBlockToQuaternionWxyz(const Block &block) {
    const auto r = [&block](int row, int col) { return Scalar(block(row, col)); };
    const Scalar trace = r(0, 0) + r(1, 1) + r(2, 2);
    Eigen::Matrix<Scalar, 4, 1> q;
    if (trace > Scalar(0)) {
        const Scalar s = std::sqrt(trace + Scalar(1));
        const Scalar f = Scalar(0.5) / s;
        q << s / Scalar(2), (r(2, 1) - r(1, 2)) * f, (r(0, 2) - r(2, 0)) * f, (r(1, 0) - r(0, 1)) * f;
        return q;
    }
    int i = 0;
    if (r(1, 1) > r(0, 0)) i = 1;
    if (r(2, 2) > r(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const Scalar s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + Scalar(1));
    const Scalar f = Scalar(0.5) / s;
    // Vector part at offset 1.
    q(0) = (r(k, j) - r(j, k)) * f;
    q(1 + i) = s / Scalar(2);
    q(1 + j) = (r(j, i) + r(i, j)) * f;
    q(1 + k) = (r(k, i) + r(i, k)) * f;
    return q;
}

// rotationBlockToQuaternionWxyz of a double matrix.
QuaternionWxyz rotationMatrixToQuaternion(const Eigen::Matrix3d &r);

// --- Motion -----------------------------------------------------------------

// Angular velocity (rad/s) that turns q2 into q1 over dt along the shortest
// path; zero when dt <= 0. Stays finite when the two are equal to rounding.
Eigen::Vector3d angularVelocity(const QuaternionWxyz &q1, const QuaternionWxyz &q2, double dt);

// E = exp(-(dt/2)·Ω(ω)), so that E·q propagates q over dt at rate ω, where
// Ω(ω) = L((0, ω)). When `derivatives` is given it receives
// [∂E/∂ωx, ∂E/∂ωy, ∂E/∂ωz] from the derivative series of the exponential
// truncated after its third term.
Eigen::Matrix4d propagateQuaternion(const Eigen::Vector3d &omega, double dt,
                                    Eigen::Matrix<double, 4, 12> *derivatives = nullptr);

// Spherical interpolation along the short path, not normalised; a linear blend
// when the inputs are parallel to within machine epsilon. When q0 and q1 lie
// on opposite sides, q1 is the one negated (t = 1 gives -q1).
QuaternionWxyz slerp(const QuaternionWxyz &q0, const QuaternionWxyz &q1, double t);

// --- Yaw --------------------------------------------------------------------

// Rotation about z by the yaw that best matches the horizontal block of m.
Eigen::Matrix3d extractYawRotation(const Eigen::Matrix3d &m);

// R(qB) with the yaw of R(qA)ᵀ·R(qB) taken out.
QuaternionWxyz yawAlignedRotation(const QuaternionWxyz &qA, const QuaternionWxyz &qB);

} // namespace util

#endif
