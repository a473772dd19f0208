/*
 * Builds four directions per window, three translations and one heading turn, from the prior's
 * linearisation point, and projects them out of the prior's matrix and vector. The heading column
 * depends on the stored poses and velocities, so it holds only at that point. A share of the old
 * diagonal is then added back, which needs the matrix as it was before projection.
 */
#include "solver/marginalisation/gauge_free_prior.h"

#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>

namespace solver {

namespace {

constexpr int AMBIENT = 16, TANGENT = 15;
// Without damping the gauge would be left with no information at all, and
// the prior could not be factorised.
constexpr double SMALLEST_SHARE = 1e-12;

// δ of the orientation under a small turn about the world z axis, per radian
// (central difference: exact to the step's square).
Eigen::Vector3d headingTangent(const Eigen::Vector4d &q) {
    constexpr double step = 1e-5;
    const auto turned = [&](double angle) {
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
        // Eigen's constructor takes w first, while q stores x, y, z, w. Multiplying the turn from
        // the left applies it in world axes.
        const Eigen::Quaterniond a = turn * Eigen::Quaterniond(q(3), q(0), q(1), q(2));
        return Eigen::Vector4d(a.x(), a.y(), a.z(), a.w());
    };
    return (rotationDifference<double>(turned(step), q) - rotationDifference<double>(turned(-step), q)) / (2 * step);
}

} // namespace

Eigen::MatrixXd gaugeDirections(const Eigen::VectorXd &linearizationPoint) {
    const Eigen::Index n = linearizationPoint.size() / AMBIENT;
    if (n < 1 || linearizationPoint.size() != n * AMBIENT) return {};
    Eigen::MatrixXd directions = Eigen::MatrixXd::Zero(n * TANGENT, 4);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    for (Eigen::Index k = 0; k < n; ++k) {
        const Eigen::Index a = k * AMBIENT, t = k * TANGENT;
        const Eigen::Vector3d position = linearizationPoint.segment<3>(a);
        const Eigen::Vector4d orientation = linearizationPoint.segment<4>(a + 3);
        const Eigen::Vector3d velocity = linearizationPoint.segment<3>(a + 7);
        // Velocity and bias rows stay zero here, as a translation changes neither; biases also
        // ignore the heading turn.
        directions.block<3, 3>(t, 0).setIdentity();
        directions.block<3, 1>(t, 3) = up.cross(position);
        directions.block<3, 1>(t + 3, 3) = headingTangent(orientation);
        directions.block<3, 1>(t + 6, 3) = up.cross(velocity);
    }
    return directions;
}

bool conditionOnGauge(MarginalPrior &prior, double damping) {
    const Eigen::MatrixXd n = gaugeDirections(prior.linearizationPoint);
    const Eigen::Index m = prior.matrix.rows();
    if (n.size() == 0 || n.rows() != m || prior.matrix.cols() != m || prior.vector.size() != m) return false;
    // A full symmetric copy from the lower triangle, kept because prior.matrix is overwritten
    // before the diagonal is read again.
    const Eigen::MatrixXd h = prior.matrix.selfadjointView<Eigen::Lower>();
    const Eigen::MatrixXd p = Eigen::MatrixXd::Identity(m, m) - n * (n.transpose() * n).ldlt().solve(n.transpose());
    // P is symmetric, so no transpose is needed.
    prior.matrix = p * h * p;
    prior.vector = p * prior.vector;
    // The diagonal already holds d·(1 + damping), so this fraction recovers d·damping: with d = 4
    // and damping 0.25 it holds 5, and 5·0.2 = 1.
    prior.matrix.diagonal() += h.diagonal() * std::max(damping / (1.0 + damping), SMALLEST_SHARE);
    return true;
}

} // namespace solver
