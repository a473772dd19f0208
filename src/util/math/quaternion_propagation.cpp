// The matrix exponential is a heavy template: it lives in this file alone.

#include "util/math/quaternion.h"

#include <unsupported/Eigen/MatrixFunctions>

namespace util {
namespace {

// Ω(ω), the matrix of left multiplication by the pure quaternion (0, ω).
Eigen::Matrix4d leftMultiplicationByPure(const Eigen::Vector3d &w) {
    return leftProductMatrix(QuaternionWxyz(0, w.x(), w.y(), w.z()));
}

Eigen::Matrix4d commutator(const Eigen::Matrix4d &x, const Eigen::Matrix4d &y) { return x * y - y * x; }

} // namespace

Eigen::Matrix4d propagateQuaternion(const Eigen::Vector3d &omega, double dt,
                                    Eigen::Matrix<double, 4, 12> *derivatives) {
    const Eigen::Matrix4d a = -(dt / 2) * leftMultiplicationByPure(omega);
    const Eigen::Matrix4d e = a.exp();
    if (derivatives) {
        for (int i = 0; i < 3; ++i) {
            // Ω is linear in ω, so ∂A/∂ωᵢ is A's formula at the unit vector.
            const Eigen::Matrix4d b = -(dt / 2) * leftMultiplicationByPure(Eigen::Vector3d::Unit(i));
            const Eigen::Matrix4d ab = commutator(a, b);
            const Eigen::Matrix4d c = b - 0.5 * ab + (1.0 / 6.0) * commutator(a, ab);
            derivatives->block<4, 4>(0, 4 * i) = e * c;
        }
    }
    return e;
}

} // namespace util
