// Relative-pose constraints of the pose graph, plain and with a switch weight.

#include "solver/records/problem_adapter.h"
#include "solver/terms/residual_block_evaluation.h"
#include "solver/terms/term_support.h"

namespace solver {
namespace {

// The weighted six rows of a constraint; writes 6×n Jacobians (the first six
// rows of a taller row-major output as well).
template <class T>
void poseGraphResidual(const double *relativeTranslation, const double *relativeRotation, const float *weights,
                       const double *const *parameters, T *residuals, T *const *jacobians) {
    // Blocks 0 and 1 hold the position and orientation of pose 1, blocks 2 and 3 those of pose 2.
    // Pose 2 is the reference frame: its rotation is undone below and pose 1 is compared with the
    // measurement there.
    const Vector4<T> q1 = readBlock<T, 4>(parameters[1]);
    const Vector4<T> q2Conjugate = quaternionConjugate(readBlock<T, 4>(parameters[3]));
    const Vector4<T> measuredConjugate = quaternionConjugate(readMatrix<T, 4, 1>(relativeRotation));
    const Vector3<T> measuredTranslation = readMatrix<T, 3, 1>(relativeTranslation);
    const Eigen::Matrix<T, 6, 6> w = readMatrix<T, 6, 6>(weights);
    const Vector3<T> d = difference<T>(parameters[0], parameters[2]);

    Eigen::Matrix<T, 6, 1> r;
    // Zero when p1 = p2 + C(q2)·t for the measured translation t. With identity rotations, d = (1,
    // 0, 0) and t = (0.9, 0, 0) these rows are (0.1, 0, 0) before weighting.
    r.template head<3>() = rotateVector(measuredConjugate, rotateVector(q2Conjugate, d) - measuredTranslation);
    // The sign of the rotation error is kept as it comes.
    r.template tail<3>() =
        T(2) * quaternionMultiply(measuredConjugate, quaternionMultiply(q2Conjugate, q1)).template head<3>();
    // The weight is a full 6×6 matrix, so its off-diagonal entries can mix translation and
    // rotation errors. Each Jacobian below therefore multiplies whole column blocks of w and fills
    // all six rows.
    residualOutput<T, 6>(residuals) = w * r;
    if (!jacobians) return;

    // The measured translation is constant and drops out, leaving the two rotations applied to d =
    // p1 - p2. The derivative by p2 is thus the negated one by p1.
    const Matrix3<T> translationRotation = unitRotationMatrix(measuredConjugate) * unitRotationMatrix(q2Conjugate);
    if (T *j = jacobians[0]) jacobianOutput<T, 6, 3>(j) = w.template leftCols<3>() * translationRotation;
    if (T *j = jacobians[2]) jacobianOutput<T, 6, 3>(j) = -w.template leftCols<3>() * translationRotation;
    // q1 appears only in the rotation rows, and linearly: m* ⊗ q2* ⊗ q1 = L(m* ⊗ q2*)·q1. The left
    // half of w has no part in this block.
    if (T *j = jacobians[1]) {
        const Vector4<T> both = quaternionMultiply(measuredConjugate, q2Conjugate);
        jacobianOutput<T, 6, 4>(j) =
            w.template rightCols<3>() * (T(2) * quaternionLeftMatrix(both).template topRows<3>());
    }
    // q2 reaches both halves of the residual: it turns d in the translation rows and is a factor
    // of the rotation product, so two contributions are added.
    if (T *j = jacobians[3]) {
        Matrix94<T> derivative;
        rotationMatrixWithQuaternionJacobian(readBlock<T, 4>(parameters[3]), derivative);
        const Matrix34<T> translationRows =
            unitRotationMatrix(measuredConjugate) * derivativeTransposeTimes(derivative, d);
        // With q1 fixed the product is L(m*)·R(q1)·q2*. Taking the derivative by q2 instead of its
        // conjugate negates the x, y, z columns and keeps the w column.
        const Matrix4<T> rotation =
            conjugateColumns(quaternionLeftMatrix(measuredConjugate) * quaternionRightMatrix(q1));
        jacobianOutput<T, 6, 4>(j) = w.template leftCols<3>() * translationRows +
                                     w.template rightCols<3>() * (T(2) * rotation.template topRows<3>());
    }
}

} // namespace

using ResidualBlock = ProblemAdapter::ResidualBlock;

// Takes four blocks of sizes 3, 4, 3, 4. `jacobians` may be null, and so may each of its entries;
// the residuals are written in either case.
template <class T>
bool ResidualBlock::PoseGraphConstraint::evaluate(const double *const *parameters, T *residuals,
                                                  T *const *jacobians) const {
    poseGraphResidual(relativeTranslation.data(), relativeRotation.data(), sqrtInformation.data(), parameters,
                      residuals, jacobians);
    return true;
}

// Seven residuals over five blocks: the six plain rows times the scalar switch w in block 4, then
// (1 - w)·switchPriorWeight. With w = 0.8 and a prior weight of 10 the plain rows shrink to 80 %
// and the last row is 2.
template <class T>
bool ResidualBlock::RobustPoseGraphConstraint::evaluate(const double *const *parameters, T *residuals,
                                                        T *const *jacobians) const {
    // The plain rows land in the first six rows of each row-major output.
    poseGraphResidual(relativeTranslation.data(), relativeRotation.data(), sqrtInformation.data(), parameters,
                      residuals, jacobians);
    const T w = T(parameters[4][0]);
    T unscaled[6];
    // The unscaled rows must be saved before the multiplication, because they are the derivative
    // of w·r by w needed for block 4.
    for (int i = 0; i < 6; ++i) {
        unscaled[i] = residuals[i];
        residuals[i] *= w;
    }
    // This row pulls the switch towards 1. Without it w = 0 would remove the constraint at no
    // cost. Nothing here clamps w to a range.
    residuals[6] = T((1.0 - double(w)) * double(switchPriorWeight));
    if (!jacobians) return true;
    static constexpr int sizes[4] = {3, 4, 3, 4};
    for (int block = 0; block < 4; ++block) {
        T *j = jacobians[block];
        if (!j) continue;
        // In row-major order the first 6·size entries are the six plain rows and the seventh row
        // follows. For size 3, entries 0 to 17 are scaled and 18 to 20 set to zero; the shared
        // function leaves those last entries unwritten.
        for (int k = 0; k < 6 * sizes[block]; ++k) j[k] *= w;
        for (int k = 0; k < sizes[block]; ++k) j[6 * sizes[block] + k] = T(0);
    }
    if (T *j = jacobians[4]) {
        for (int i = 0; i < 6; ++i) j[i] = unscaled[i];
        j[6] = -T(switchPriorWeight);
    }
    return true;
}

// The evaluate templates are defined in a .cpp file, so each scalar type used elsewhere has to be
// instantiated explicitly here.
#define ORVANTA_POSE_GRAPH_TERMS(T)                                                                                    \
    template bool ResidualBlock::PoseGraphConstraint::evaluate<T>(const double *const *, T *, T *const *) const;       \
    template bool ResidualBlock::RobustPoseGraphConstraint::evaluate<T>(const double *const *, T *, T *const *) const;
ORVANTA_POSE_GRAPH_TERMS(float)
ORVANTA_POSE_GRAPH_TERMS(double)

template <class T>
T evaluateTagged(const StoredBlock<Blocks::PoseGraphConstraint> &stored, const EvaluationInputs<T> &inputs) {
    // The record type inside StoredBlock selects the overload.
    return evaluateResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::RobustPoseGraphConstraint> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

ORVANTA_TAGGED_EVALUATION(PoseGraphConstraint)
ORVANTA_TAGGED_EVALUATION(RobustPoseGraphConstraint)

} // namespace solver
