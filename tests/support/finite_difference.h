#ifndef ORVANTA_TESTS_SUPPORT_FINITE_DIFFERENCE_H
#define ORVANTA_TESTS_SUPPORT_FINITE_DIFFERENCE_H

// Central-difference Jacobians of a residual function over parameter blocks,
// for checking analytic Jacobians. Quaternion blocks (stored x, y, z, w) are
// compared on their tangent space: the numeric Jacobian is taken over δ in
// q ⊗ Exp(2δ), and the analytic one over the four coefficients is reduced by
// P(q) = ∂(q ⊗ Exp(2δ))/∂δ at 0, built here from Eigen's own quaternion product.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace finite_difference {

using Blocks = std::vector<std::vector<double>>;
// Fills the residual for the given block values.
using ResidualFunction = std::function<Eigen::VectorXd(const Blocks &)>;

inline Eigen::Quaterniond storedQuaternion(const std::vector<double> &v) {
    return Eigen::Quaterniond(v[3], v[0], v[1], v[2]);
}

inline std::vector<double> storedCoefficients(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

// q ⊗ Exp(2δ).
inline std::vector<double> turned(const std::vector<double> &q, const Eigen::Vector3d &delta) {
    const double angle = 2 * delta.norm();
    const Eigen::Quaterniond step = angle == 0 ? Eigen::Quaterniond::Identity()
                                               : Eigen::Quaterniond(Eigen::AngleAxisd(angle, delta.normalized()));
    return storedCoefficients(storedQuaternion(q) * step);
}

// 4×3 tangent basis: column i is q ⊗ (e_i, 0).
inline Eigen::Matrix<double, 4, 3> tangentBasis(const std::vector<double> &q) {
    Eigen::Matrix<double, 4, 3> basis;
    for (int i = 0; i < 3; ++i) {
        Eigen::Quaterniond unit(0, 0, 0, 0);
        unit.vec()(i) = 1;
        const Eigen::Quaterniond column = storedQuaternion(q) * unit;
        basis.col(i) << column.x(), column.y(), column.z(), column.w();
    }
    return basis;
}

// Numeric Jacobian of `f` by block `index`: plain coordinates, or the
// three tangent directions of a quaternion block.
inline Eigen::MatrixXd numericJacobian(const ResidualFunction &f, const Blocks &blocks, int index, bool quaternion,
                                       double step = 1e-6) {
    const int columns = quaternion ? 3 : int(blocks[index].size());
    Eigen::MatrixXd jacobian;
    for (int c = 0; c < columns; ++c) {
        Blocks plus = blocks, minus = blocks;
        if (quaternion) {
            Eigen::Vector3d delta = Eigen::Vector3d::Zero();
            delta(c) = step;
            plus[index] = turned(blocks[index], delta);
            minus[index] = turned(blocks[index], -delta);
        } else {
            const double h = step * std::max(1.0, std::abs(blocks[index][c]));
            plus[index][c] += h;
            minus[index][c] -= h;
            const Eigen::VectorXd column = (f(plus) - f(minus)) / (plus[index][c] - minus[index][c]);
            if (jacobian.size() == 0) jacobian.resize(column.size(), columns);
            jacobian.col(c) = column;
            continue;
        }
        const Eigen::VectorXd column = (f(plus) - f(minus)) / (2 * step);
        if (jacobian.size() == 0) jacobian.resize(column.size(), columns);
        jacobian.col(c) = column;
    }
    return jacobian;
}

// The analytic Jacobian as the numeric one is taken: times P(q) for a
// quaternion block.
inline Eigen::MatrixXd onTangentSpace(const Eigen::MatrixXd &jacobian, const std::vector<double> &block,
                                      bool quaternion) {
    return quaternion ? Eigen::MatrixXd(jacobian * tangentBasis(block)) : jacobian;
}

// Largest difference relative to the larger of 1 and the largest reference entry.
inline double relativeError(const Eigen::MatrixXd &actual, const Eigen::MatrixXd &reference) {
    return (actual - reference).cwiseAbs().maxCoeff() / std::max(1.0, reference.cwiseAbs().maxCoeff());
}

} // namespace finite_difference

#endif
