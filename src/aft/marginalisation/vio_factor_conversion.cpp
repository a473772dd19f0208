#include "aft/marginalisation/vio_factor_conversion.h"

#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include <algorithm>
#include <array>
#include <cmath>

namespace aft {
namespace {

using Blocks = solver::ProblemAdapter::ResidualBlock;
constexpr int N = VIO_FACTOR_ROWS;
constexpr int M = VIO_FACTOR_PRIOR_SIZE;

// Below this fraction of the largest diagonal entry of the QR factor, r's
// Jacobian counts as rank deficient: E's entries are rotations and identities,
// so a healthy factor has diagonal entries of order one.
constexpr double RANK_TOLERANCE = 1e-9;

Eigen::Map<const Eigen::Vector4d> quaternionOf(const VioFactorKeyFrame &k) {
    return Eigen::Map<const Eigen::Vector4d>(k.orientation);
}

// Where each block of the term's parameter order (older p, q, s, newer p, q,
// s) starts among the prior's tangent columns (newer first).
constexpr std::array<int, 6> PRIOR_COLUMN{15, 18, 21, 0, 3, 6};

bool allFinite(const slam::VioFactorPayload &f) {
    const auto finite = [](const auto &values) {
        return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
    };
    return finite(f.relativeRotation) && finite(f.gravityBasis) && finite(f.sqrtInformation) && finite(f.offset);
}

} // namespace

void setVioFactorReference(const VioFactorKeyFrame &older, const VioFactorKeyFrame &newer,
                           slam::VioFactorPayload &factor) {
    const Eigen::Vector4d qOlder = quaternionOf(older);
    const Eigen::Vector4d relative =
        solver::quaternionMultiply(solver::quaternionConjugate(qOlder), Eigen::Vector4d(quaternionOf(newer)));
    std::copy(relative.data(), relative.data() + 4, factor.relativeRotation.begin());

    // The down direction seen from the older key frame, and the axis it is
    // least aligned with, so that the cross product is well conditioned.
    const Eigen::Vector3d down = solver::unitRotationMatrix(qOlder).transpose() * Eigen::Vector3d(0, 0, -1);
    const Eigen::Vector3d size = down.cwiseAbs();
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    if (size.x() <= size.y() && size.x() <= size.z())
        axis = Eigen::Vector3d::UnitX();
    else if (size.y() <= size.x() && size.y() <= size.z())
        axis = Eigen::Vector3d::UnitY();
    Eigen::Vector3d first = down.cross(axis);
    if (first.norm() > 0) first /= first.norm();
    const Eigen::Vector3d second = down.cross(first);
    std::copy(first.data(), first.data() + 3, factor.gravityBasis.begin());
    std::copy(second.data(), second.data() + 3, factor.gravityBasis.begin() + 3);
}

VioFactorState vioFactorState(const slam::VioFactorPayload &factor, const VioFactorKeyFrame &older,
                              const VioFactorKeyFrame &newer, VioFactorJacobian *jacobian) {
    // The term itself, with M = I and no offset, so that its residual is r.
    Blocks::VioFactor term;
    term.relativeRotation = factor.relativeRotation;
    term.gravityBasis = factor.gravityBasis;
    term.sqrtInformation.fill(0.0);
    for (int i = 0; i < N; ++i) term.sqrtInformation[i * N + i] = 1.0;
    term.offset.fill(0.0);

    const std::array<const double *, 6> parameters{older.position, older.orientation, older.speedBias,
                                                   newer.position, newer.orientation, newer.speedBias};
    std::array<Eigen::Matrix<double, N, 9, Eigen::RowMajor>, 6> blockJacobians;
    std::array<double *, 6> outputs{};
    for (int k = 0; k < 6; ++k) outputs[k] = blockJacobians[k].data();

    VioFactorState r;
    term.evaluate<double>(parameters.data(), r.data(), jacobian ? outputs.data() : nullptr);
    if (!jacobian) return r;

    for (int k = 0; k < 6; ++k) {
        const int size = Blocks::VioFactor::BLOCK_SIZES[k];
        // The term's row-major N × size output sits at the start of the buffer.
        const Eigen::Map<const Eigen::Matrix<double, N, Eigen::Dynamic, Eigen::RowMajor>> block(
            blockJacobians[k].data(), N, size);
        if (size == 4) {
            const Eigen::Vector4d q = Eigen::Map<const Eigen::Vector4d>(parameters[k]);
            jacobian->middleCols<3>(PRIOR_COLUMN[k]) = block * solver::quaternionLeftMatrixVectorRows(q);
        } else {
            jacobian->middleCols(PRIOR_COLUMN[k], size) = block;
        }
    }
    return r;
}

bool vioFactorFromPrior(const VioFactorKeyFrame &older, const VioFactorKeyFrame &newer,
                        const solver::MarginalPrior &prior, slam::VioFactorPayload &factor) {
    if (prior.form != 0 || prior.matrix.rows() != M || prior.matrix.cols() != M || prior.vector.size() != M) {
        return false;
    }
    slam::VioFactorPayload built = factor;
    setVioFactorReference(older, newer, built);
    VioFactorJacobian e;
    VioFactorState r0 = vioFactorState(built, older, newer, &e);
    // The relative rotation's deviation is zero at its own reference.
    r0.segment<3>(11).setZero();

    // P = (E Eᵀ)⁻¹ E = R1⁻¹ Q1ᵀ from Eᵀ = Q1 R1.
    const Eigen::HouseholderQR<Eigen::Matrix<double, M, N>> qr(e.transpose());
    const Eigen::Matrix<double, N, N> r1 = qr.matrixQR().topRows<N>().triangularView<Eigen::Upper>();
    const double largestDiagonal = r1.diagonal().cwiseAbs().maxCoeff();
    if (!(largestDiagonal > 0) || !std::isfinite(largestDiagonal)) return false;
    if ((r1.diagonal().cwiseAbs().array() <= RANK_TOLERANCE * largestDiagonal).any()) return false;
    const Eigen::Matrix<double, M, N> q1 = qr.householderQ() * Eigen::Matrix<double, M, N>::Identity();
    const Eigen::Matrix<double, N, M> p = r1.triangularView<Eigen::Upper>().solve(q1.transpose());

    const Eigen::Matrix<double, M, M> h = prior.matrix.selfadjointView<Eigen::Lower>();
    const Eigen::Matrix<double, N, N> reducedMatrix = p * h * p.transpose();
    const Eigen::Matrix<double, N, 1> reducedVector = p * prior.vector;

    const Eigen::LLT<Eigen::Matrix<double, N, N>> cholesky(reducedMatrix);
    if (cholesky.info() != Eigen::Success) return false;
    const Eigen::Matrix<double, N, N> l = cholesky.matrixL();
    if (!(l.diagonal().array() > 0).all()) return false;
    const Eigen::Matrix<double, N, N> upper = l.transpose();
    const Eigen::Matrix<double, N, 1> whitened = l.triangularView<Eigen::Lower>().solve(reducedVector);
    const Eigen::Matrix<double, N, 1> offset = -whitened - upper * r0;

    Eigen::Map<Eigen::Matrix<double, N, N>>(built.sqrtInformation.data()) = upper;
    Eigen::Map<Eigen::Matrix<double, N, 1>>(built.offset.data()) = offset;
    if (!allFinite(built)) return false;
    factor = built;
    return true;
}

} // namespace aft
