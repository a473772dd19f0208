#include "odometry/update/scale_orbit.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace odometry {
namespace {

// A floor on the seen block's variances, relative to its largest: the
// newest trail pose is a copy of the current one, so their difference has
// next to no variance, and rounding must not count as information there.
constexpr double RELATIVE_VARIANCE_FLOOR = 1e-9;
// Below this reciprocal condition the orbit's four directions do not part.
constexpr double MIN_ORBIT_CONDITIONING = 1e-12;

} // namespace

Eigen::VectorXd scaleOrbitStep(const Eigen::VectorXd &prior, const Eigen::MatrixXd &priorCovariance,
                               const Eigen::VectorXd &updated, const std::vector<int> &seen,
                               const std::vector<ScaleOrbitBlock> &blocks, const std::vector<int> &quaternions) {
    const Eigen::Index n = prior.size();
    const Eigen::Index m = static_cast<Eigen::Index>(seen.size());
    Eigen::VectorXd step = Eigen::VectorXd::Zero(n);
    if (blocks.empty() || m == 0) return step;
    std::vector<Eigen::Index> position(static_cast<std::size_t>(n), -1);
    for (Eigen::Index k = 0; k < m; ++k) position[static_cast<std::size_t>(seen[static_cast<std::size_t>(k)])] = k;

    // The change the updates made to the seen entries, the quaternions' norm left out.
    Eigen::VectorXd change = updated(seen) - prior(seen);
    for (int q : quaternions) {
        const Eigen::Index k = position[std::size_t(q)];
        const Eigen::Vector4d direction = updated.segment<4>(q).normalized();
        change.segment<4>(k) -= direction.dot(change.segment<4>(k)) * direction;
    }

    // The orbit's directions at the updated state: scale about the origin
    // (each block moves along its centre) and shift along x, y and z.
    Eigen::Matrix<double, Eigen::Dynamic, 4> orbit = Eigen::Matrix<double, Eigen::Dynamic, 4>::Zero(m, 4);
    Eigen::VectorXd turn = Eigen::VectorXd::Zero(m);
    for (const ScaleOrbitBlock &block : blocks) {
        const Eigen::Index k = position[std::size_t(block.index)];
        orbit.block<3, 1>(k, 0) = block.center;
        orbit.block<3, 3>(k, 1) = Eigen::Matrix3d::Identity();
        turn.segment<3>(k) = block.center - block.priorCenter;
    }

    Eigen::MatrixXd seenCovariance = priorCovariance(seen, seen);
    const double floor = RELATIVE_VARIANCE_FLOOR * seenCovariance.diagonal().maxCoeff();
    if (!(floor > 0)) return step;
    seenCovariance.diagonal().array() += floor;
    const Eigen::LLT<Eigen::MatrixXd> factor(seenCovariance);
    if (factor.info() != Eigen::Success) return step;

    // Along the orbit the reprojections stay, so the prior's cost alone
    // changes, quadratically and exactly: one Newton step finds its least.
    const Eigen::Matrix<double, Eigen::Dynamic, 4> weighted = factor.solve(orbit);
    const Eigen::Matrix4d curvature = orbit.transpose() * weighted;
    // The shift's directions do not turn: only the scale has a slope.
    Eigen::Vector4d slope = Eigen::Vector4d::Zero();
    slope(0) = factor.solve(turn).dot(change);
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(curvature);
    if (lu.rcond() < MIN_ORBIT_CONDITIONING) return step;
    const Eigen::Vector4d along = -lu.solve(slope);
    const Eigen::VectorXd seenStep = weighted * along;
    // The step is P_s (P_ss)⁻¹ times the orbit move: the unseen entries
    // follow their prior correlation with the seen ones.
    for (Eigen::Index k = 0; k < m; ++k) step += priorCovariance.col(seen[std::size_t(k)]) * seenStep(k);
    if (!step.allFinite()) step.setZero();
    return step;
}

} // namespace odometry
