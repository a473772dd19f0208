// Prior terms: absolute position, gravity (tilt) and pose priors.

#include "solver/records/problem_adapter.h"
#include "solver/terms/residual_block_evaluation.h"
#include "solver/terms/term_support.h"

namespace solver {

using ResidualBlock = ProblemAdapter::ResidualBlock;

// Compares the world position of a point fixed in the body, p + C(q)·d, with the stored position.
// With q the identity, p = (10, 0, 0), d = (0, 0, 1) and position (10, 0, 0.5) the unweighted
// error is (0, 0, 0.5).
template <class T>
bool ResidualBlock::AbsolutePositionPrior::evaluate(const double *const *parameters, T *residuals,
                                                    T *const *jacobians) const {
    const Vector4<T> q = readBlock<T, 4>(parameters[1]);
    const Vector3<T> d = readMatrix<T, 3, 1>(pointOffset.data());
    const Matrix3<T> w = readMatrix<T, 3, 3>(sqrtInformation.data());
    const Vector3<T> u = rotateVector(q, d);
    // Large world coordinates cancel in double before rounding.
    const Vector3<T> e = (u.template cast<double>() + Eigen::Map<const Eigen::Vector3d>(parameters[0]) -
                          Eigen::Map<const Eigen::Vector3d>(position.data()))
                             .template cast<T>();
    residualOutput<T, 3>(residuals) = w * e;
    // The error moves one to one with p, so the derivative is the weight itself.
    if (T *j = requestedJacobian(jacobians, 0)) jacobianOutput<T, 3, 3>(j) = w;
    if (T *j = requestedJacobian(jacobians, 1)) {
        Matrix94<T> derivative;
        rotationMatrixWithQuaternionJacobian(q, derivative);
        // The derivative of C(q) is used untransposed because the offset goes from body to world;
        // the gravity prior goes the other way and needs the transposed form.
        jacobianOutput<T, 3, 4>(j) = w * derivativeTimes(derivative, d);
    }
    return true;
}

// Constrains tilt only. A world turn about `direction` applied on the left of q leaves the rotated
// vector y unchanged, so heading about that axis gets no residual.
template <class T>
bool ResidualBlock::GravityPrior::evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
    const Vector4<T> q = readBlock<T, 4>(parameters[0]);
    const Vector3<T> g = readMatrix<T, 3, 1>(direction.data());
    // The two basis vectors are stored as columns; after the transpose each is a row, so basis * y
    // gives the two components of y along them.
    const Eigen::Matrix<T, 2, 3> basis = readMatrix<T, 3, 2>(gravityBasis.data()).transpose();
    const Eigen::Matrix<T, 2, 2> w = readMatrix<T, 2, 2>(sqrtInformation.data());
    const Vector3<T> y = rotateVector(quaternionConjugate(q), g);
    residualOutput<T, 2>(residuals) = w * (basis * y);
    if (T *j = requestedJacobian(jacobians, 0)) {
        Matrix94<T> derivative;
        rotationMatrixWithQuaternionJacobian(q, derivative);
        // Differentiates C(q)ᵀ·g by the four coefficients, then applies the same projection and
        // weight as the residual.
        jacobianOutput<T, 2, 4>(j) = w * basis * derivativeTransposeTimes(derivative, g);
    }
    return true;
}

// Position error in the frame of the prior orientation, followed by twice the vector part of q0* ⊗
// q. For small errors that is about the rotation vector: a turn of 0.02 rad about z gives
// 2·sin(0.01) ≈ 0.02 in the last row.
template <class T>
bool ResidualBlock::PosePrior::evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
    const Vector4<T> q = readBlock<T, 4>(parameters[1]);
    const Vector4<T> q0Conjugate = quaternionConjugate(readMatrix<T, 4, 1>(orientation.data()));
    // A full 6×6 weight, position columns first, in the same order as e. Changing the order of
    // either one alone would pair weights with the wrong errors.
    const Eigen::Matrix<T, 6, 6> w = readMatrix<T, 6, 6>(sqrtInformation.data());
    Eigen::Matrix<T, 6, 1> e;
    e.template head<3>() = rotateVector(q0Conjugate, difference<T>(parameters[0], position.data()));
    // No sign normalisation: -q gives the opposite rotation rows.
    e.template tail<3>() = T(2) * quaternionMultiply(q0Conjugate, q).template head<3>();
    residualOutput<T, 6>(residuals) = w * e;
    if (T *j = requestedJacobian(jacobians, 0)) {
        // The position enters only the first three rows of e, hence only the left columns of w.
        jacobianOutput<T, 6, 3>(j) = w.template leftCols<3>() * unitRotationMatrix(q0Conjugate);
    }
    // q0* ⊗ q is linear in q, so this Jacobian does not depend on the current orientation, only on
    // the prior and its weight.
    if (T *j = requestedJacobian(jacobians, 1)) {
        jacobianOutput<T, 6, 4>(j) =
            w.template rightCols<3>() * (T(2) * quaternionLeftMatrix(q0Conjugate).template topRows<3>());
    }
    return true;
}

// A new prior needs its own line here for both scalar types, since its template body is visible
// only in this .cpp file.
#define ORVANTA_PRIOR_TERMS(T)                                                                                         \
    template bool ResidualBlock::AbsolutePositionPrior::evaluate<T>(const double *const *, T *, T *const *) const;     \
    template bool ResidualBlock::GravityPrior::evaluate<T>(const double *const *, T *, T *const *) const;              \
    template bool ResidualBlock::PosePrior::evaluate<T>(const double *const *, T *, T *const *) const;
ORVANTA_PRIOR_TERMS(float)
ORVANTA_PRIOR_TERMS(double)

template <class T>
T evaluateTagged(const StoredBlock<Blocks::AbsolutePositionPrior> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::GravityPrior> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::PosePrior> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

ORVANTA_TAGGED_EVALUATION(AbsolutePositionPrior)
ORVANTA_TAGGED_EVALUATION(GravityPrior)
ORVANTA_TAGGED_EVALUATION(PosePrior)

} // namespace solver
