// The Kalman step of the updates and the rigid moves of the whole trajectory.

#include "odometry/filter/ekf_implementation.h"

#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include <cmath>
#include <type_traits>

double EKFImplementation::speed() const { return state.segment<3>(layout.vel).norm(); }

double EKFImplementation::horizontalSpeed() const { return state.segment<2>(layout.vel).norm(); }

void EKFImplementation::linearUpdate(const Eigen::VectorXd &y, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    // H may be narrower than the state; the values past its last column do not enter the
    // prediction.
    const Eigen::VectorXd innovation = y - H * state.head(H.cols());
    innovationUpdate(innovation, H, R);
}

void EKFImplementation::innovationUpdate(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                                         const Eigen::MatrixXd &R) {
    kalmanStep(innovation, H, R, odometry::EKFUpdateForm{});
}

// Gain, state, covariance, then the current quaternion. R is used as given, so any scaling must be
// in it already. The form's gate, the normalising of all quaternions and the symmetrising are not
// acted on here.
void EKFImplementation::kalmanStep(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                                   const Eigen::MatrixXd &R, const odometry::EKFUpdateForm &form) {
    if (form.projectColumnRuns) {
        // Must leave H P in updateProduct and the factored H P Hᵀ + R in innovationFactor, as the
        // other branch does: both are read below.
        factorInnovationCovariance(H, R);
    } else {
        const Eigen::Index a = H.cols();
        // Only the first a rows of P meet a Jacobian that is a columns wide.
        util::ScratchMatrix::View HP = updateProduct.resize(H.rows(), covariance.cols());
        HP.noalias() = H * covariance.topRows(a);
        symmetricWork = R;
        symmetricWork.noalias() += HP.leftCols(a) * H.transpose();
        innovationFactor.compute(symmetricWork);
    }
    const util::ScratchMatrix::View HP = updateProduct.view();
    util::ScratchMatrix::View solved = solvedProduct.resize(HP.rows(), HP.cols());
    innovationFactor.solve(HP, solved);
    // P and S = H P Hᵀ + R are symmetric, so the transpose of S⁻¹ H P is the gain P Hᵀ S⁻¹,
    // without forming an inverse.
    updateGain.noalias() = solved.transpose();
    state.noalias() += updateGain * innovation;
    updateCovariance(updateGain, H, R, HP, form.josephFormAllowed && settings.useJosephForm);
    // The additive correction takes the quaternion off unit length.
    if (form.normalizeCurrentQuaternion) normalizeQuaternionAt(layout.ori);
}

void EKFImplementation::updateCovariance(const Eigen::MatrixXd &K, const Eigen::Ref<const Eigen::MatrixXd> &H,
                                         const Eigen::Ref<const Eigen::MatrixXd> &R,
                                         const Eigen::Ref<const Eigen::MatrixXd> &HP, bool josephForm) {
    if (!josephForm) {
        // Holds only for the gain that belongs to this R and the P before the step. With P = 4, H
        // = 1, R = 1, the gain is 0.8 and P becomes 4 - 0.8 · 4 = 0.8; the Joseph form gives 0.04
        // · 4 + 0.64 · 1 = 0.8 as well, but stays valid for other gains.
        covariance.noalias() -= K * HP;
        return;
    }
    // (I - K [H 0]) P (I - K [H 0])ᵀ + K R Kᵀ
    const Eigen::Index n = covariance.rows();
    updateWork.setIdentity(n, n);
    updateWork.leftCols(H.cols()).noalias() -= K * H;
    // The solve is over by now, so symmetricWork can be overwritten; the product needs a place
    // apart from P, which is still being read.
    symmetricWork.noalias() = updateWork * covariance;
    covariance.noalias() = symmetricWork * updateWork.transpose();
    covariance.noalias() += K * (R * K.transpose());
}

// Shifts the current and trail positions by one constant offset. The derivative of such a shift is
// the identity, so the covariance stays as it is.
void EKFImplementation::translateTo(const Eigen::Vector3d &p) {
    const Eigen::Vector3d offset = p - state.segment<3>(layout.pos);
    state.segment<3>(layout.pos) += offset;
    for (int i = 0; i < trailLength; ++i) state.segment<3>(layout.positionIndex(i)) += offset;
    moveFirstEstimates(Eigen::Matrix3d::Identity(), Eigen::Matrix4d::Identity(), offset);
}

void EKFImplementation::moveFirstEstimates(const Eigen::Matrix3d &M, const Eigen::Matrix4d &E,
                                           const Eigen::Vector3d &offset) {
    for (int j = 0; j < trailLength; ++j) {
        // Seven values per pose, position before quaternion: pose 2 has its position at 14 to 16
        // and its quaternion at 17 to 20.
        trailFirstEstimates.segment<3>(7 * j) = M * trailFirstEstimates.segment<3>(7 * j) + offset;
        trailFirstEstimates.segment<4>(7 * j + 3) = E * trailFirstEstimates.segment<4>(7 * j + 3);
    }
    currentFirstEstimate.head<3>() = M * currentFirstEstimate.head<3>() + offset;
    currentFirstEstimate.tail<4>() = E * currentFirstEstimate.tail<4>();
    inertial->moveFirstEstimate(M, E, offset, layout);
}

// Turns the whole trajectory about the world origin until pose i has the target orientation, then
// shifts it until that pose has the target position. Relative poses are kept.
void EKFImplementation::reanchorPose(const Eigen::Vector3d &targetPosition, const Eigen::Vector4d &targetOrientation,
                                     int i) {
    const Eigen::Vector4d q = poseOrientation(i);
    const Eigen::Vector3d p = posePosition(i);
    // r = q* ⊗ target, so q ⊗ r gives the target. The conjugate stands in for the inverse, which
    // needs q at unit length.
    const Eigen::Vector4d r = util::leftProductMatrix(util::quaternionConjugate(q)) * targetOrientation;
    const Eigen::Matrix3d M = util::unitQuaternionToRotationMatrix(r).transpose();
    const Eigen::Matrix4d E = util::rightProductMatrix(r);

    // J is block diagonal (M on positions and velocity, E on quaternions), so
    // J x and J P Jᵀ are applied block by block instead of as N × N products.
    const auto applyToBlock = [this](const auto &block, int at) {
        constexpr int size = std::decay_t<decltype(block)>::RowsAtCompileTime;
        state.segment<size>(at) = block * state.segment<size>(at);
        // Through updateWork, because the product reads the same rows it replaces.
        updateWork.noalias() = block * covariance.middleRows<size>(at);
        covariance.middleRows<size>(at) = updateWork;
    };
    const auto applyToColumns = [this](const auto &block, int at) {
        constexpr int size = std::decay_t<decltype(block)>::RowsAtCompileTime;
        updateWork.noalias() = covariance.middleCols<size>(at) * block.transpose();
        covariance.middleCols<size>(at) = updateWork;
    };
    // Blocks not visited, such as the biases, have the identity in J; their covariance changes
    // only where it crosses a visited block.
    const auto forEachBlock = [&](const auto &apply) {
        apply(M, layout.pos);
        apply(M, layout.vel);
        apply(E, layout.ori);
        for (int j = 0; j < trailLength; ++j) {
            apply(M, layout.positionIndex(j));
            apply(E, layout.orientationIndex(j));
        }
    };
    // The state is turned in this pass only; the column pass completes J P Jᵀ.
    forEachBlock(applyToBlock);
    forEachBlock(applyToColumns);
    // The same turn of the world for the linearisation points.
    moveFirstEstimates(M, E, Eigen::Vector3d::Zero());

    // Pose i is now at M p, and translateTo takes the goal of the current position, not of pose i.
    // With M the identity, p = (1, 0, 0), the current position (3, 0, 0) and the target at the
    // origin, it gets (2, 0, 0) and shifts everything by (-1, 0, 0).
    translateTo(targetPosition - M * p + position());
}

// Makes these values count as exactly known and uncorrelated: their gain rows become zero, so
// updates leave them alone until prediction adds noise again. It adds none to the bat block.
void EKFImplementation::clearBiasCovariance() {
    for (int at : {layout.bga, layout.baa, layout.bat}) {
        // A negative index means the layout has no such block.
        if (at < 0) continue;
        covariance.middleRows<3>(at).setZero();
        covariance.middleCols<3>(at).setZero();
    }
}
