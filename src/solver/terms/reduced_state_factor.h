#ifndef ORVANTA_SOLVER_TERMS_REDUCED_STATE_FACTOR_H
#define ORVANTA_SOLVER_TERMS_REDUCED_STATE_FACTOR_H

// Factors between two key frames whose residual is affine in a reduced state
// h of the two frames, r = M·h + c: the recovered IMU factor and the VIO
// factor. h holds only quantities unchanged by a common translation of both
// frames or a common turn about the world vertical: the tilt of frame 1 on a
// stored basis, the deviation of the relative rotation from a reference, the
// displacement and velocity change seen from frame 1 (and, for the VIO factor,
// frame 1's own velocity), and the four bias vectors.
//
// Blocks: p1 (3), q1 (4), s1 = (v1, bg1, ba1) (9), p2, q2, s2.

#include "solver/terms/term_support.h"

namespace solver {

// Where each quantity starts in h (and among the columns of M); a negative
// `velocity` means h has no row for C1ᵀ·v1.
struct ReducedStateLayout {
    int tilt, rotation, displacement, velocityChange, velocity, gyroBias1, accBias1, gyroBias2, accBias2;
};

// The two key frames' values as the reduced state reads them.
template <class T>
struct ReducedStatePoint {
    Vector4<T> q1, q2, q1Conjugate;
    Eigen::Matrix<T, 9, 1> s1, s2;
    Vector3<T> v1;
    T dt;
    Vector3<T> displacement; // p2 - p1 - Δt·v1
    Vector3<T> velocityChange; // v2 - v1
    Vector3<T> down;
    Eigen::Matrix<T, 2, 3> basis; // the stored tilt basis, one vector per row
};

template <class T>
ReducedStatePoint<T> readReducedStatePoint(const double *gravityBasis, double deltaTime,
                                           const double *const *parameters) {
    ReducedStatePoint<T> x;
    x.q1 = readBlock<T, 4>(parameters[1]);
    x.q2 = readBlock<T, 4>(parameters[4]);
    x.q1Conjugate = quaternionConjugate(x.q1);
    x.s1 = readBlock<T, 9>(parameters[2]);
    x.s2 = readBlock<T, 9>(parameters[5]);
    x.v1 = x.s1.template head<3>();
    x.dt = T(deltaTime);
    x.displacement = difference<T>(parameters[3], parameters[0]) - x.dt * x.v1;
    x.velocityChange = x.s2.template head<3>() - x.v1;
    x.down = Vector3<T>(T(0), T(0), T(-1));
    x.basis = readMatrix<T, 3, 2>(gravityBasis).transpose();
    return x;
}

// h of the layout; `rotationJacobian` (may be null) receives the Jacobian of
// the relative rotation's deviation by q1* ⊗ q2.
template <class T, int Cols>
Eigen::Matrix<T, Cols, 1> reducedState(const ReducedStateLayout &layout, const ReducedStatePoint<T> &x,
                                       const double *relativeRotation, Matrix34<T> *rotationJacobian) {
    const Vector4<T> relative = quaternionMultiply(x.q1Conjugate, x.q2);
    Eigen::Matrix<T, Cols, 1> h;
    h.template segment<2>(layout.tilt) = x.basis * rotateVector(x.q1Conjugate, x.down);
    h.template segment<3>(layout.rotation) =
        rotationDifference(relative, readMatrix<T, 4, 1>(relativeRotation), rotationJacobian);
    h.template segment<3>(layout.displacement) = rotateVector(x.q1Conjugate, x.displacement);
    h.template segment<3>(layout.velocityChange) = rotateVector(x.q1Conjugate, x.velocityChange);
    if (layout.velocity >= 0) h.template segment<3>(layout.velocity) = rotateVector(x.q1Conjugate, x.v1);
    h.template segment<3>(layout.gyroBias1) = x.s1.template segment<3>(3);
    h.template segment<3>(layout.accBias1) = x.s1.template tail<3>();
    h.template segment<3>(layout.gyroBias2) = x.s2.template segment<3>(3);
    h.template segment<3>(layout.accBias2) = x.s2.template tail<3>();
    return h;
}

// ∂r/∂q1: through the tilt, the three rotated vectors and the relative
// rotation.
template <class T, int Rows, int Cols>
Eigen::Matrix<T, Rows, 4> reducedStateFirstOrientationJacobian(const ReducedStateLayout &layout,
                                                               const ReducedStatePoint<T> &x,
                                                               const Eigen::Matrix<T, Rows, Cols> &m,
                                                               const Matrix34<T> &rotationJacobian) {
    const auto columns = [&m](int first) { return m.template middleCols<3>(first); };
    Matrix94<T> derivative;
    rotationMatrixWithQuaternionJacobian(x.q1, derivative);
    Eigen::Matrix<T, Rows, 4> out =
        m.template middleCols<2>(layout.tilt) * x.basis * derivativeTransposeTimes(derivative, x.down) +
        columns(layout.displacement) * derivativeTransposeTimes(derivative, x.displacement) +
        columns(layout.velocityChange) * derivativeTransposeTimes(derivative, x.velocityChange) +
        columns(layout.rotation) * (rotationJacobian * conjugateColumns(quaternionRightMatrix(x.q2)));
    if (layout.velocity >= 0) out += columns(layout.velocity) * derivativeTransposeTimes(derivative, x.v1);
    return out;
}

// ∂r/∂s1 and ∂r/∂s2 (either may be null): velocity, then the biases.
template <class T, int Rows, int Cols>
void writeReducedStateSpeedBiasJacobians(const ReducedStateLayout &layout, const ReducedStatePoint<T> &x,
                                         const Eigen::Matrix<T, Rows, Cols> &m, const Matrix3<T> &intoFrame1, T *first,
                                         T *second) {
    const auto columns = [&m](int firstColumn) { return m.template middleCols<3>(firstColumn); };
    if (first) {
        auto out = jacobianOutput<T, Rows, 9>(first);
        Eigen::Matrix<T, Rows, 3> velocityColumns =
            -columns(layout.velocityChange) - x.dt * columns(layout.displacement);
        if (layout.velocity >= 0) velocityColumns += columns(layout.velocity);
        out.template leftCols<3>() = velocityColumns * intoFrame1;
        out.template middleCols<3>(3) = columns(layout.gyroBias1);
        out.template rightCols<3>() = columns(layout.accBias1);
    }
    if (second) {
        auto out = jacobianOutput<T, Rows, 9>(second);
        out.template leftCols<3>() = columns(layout.velocityChange) * intoFrame1;
        out.template middleCols<3>(3) = columns(layout.gyroBias2);
        out.template rightCols<3>() = columns(layout.accBias2);
    }
}

// Rows of M and the record's values: q̄, B (b1 then b2), M column-major, c.
// The displacement is p2 - p1 - Δt·v1.
template <class T, int Rows, int Cols>
void evaluateReducedStateFactor(const ReducedStateLayout &layout, const double *relativeRotation,
                                const double *gravityBasis, const double *matrix, const double *offset,
                                double deltaTime, const double *const *parameters, T *residuals, T *const *jacobians) {
    using MatrixM = Eigen::Matrix<T, Rows, Cols>;
    const MatrixM m = Eigen::Map<const Eigen::Matrix<double, Rows, Cols>>(matrix).template cast<T>();
    const ReducedStatePoint<T> x = readReducedStatePoint<T>(gravityBasis, deltaTime, parameters);
    Matrix34<T> rotationJacobian;
    const Eigen::Matrix<T, Cols, 1> h =
        reducedState<T, Cols>(layout, x, relativeRotation, jacobians ? &rotationJacobian : nullptr);
    residualOutput<T, Rows>(residuals) =
        Eigen::Map<const Eigen::Matrix<double, Rows, 1>>(offset).template cast<T>() + m * h;
    if (!jacobians) return;

    const Matrix3<T> intoFrame1 = unitRotationMatrix(x.q1Conjugate);
    const Eigen::Matrix<T, Rows, 3> displacementColumns = m.template middleCols<3>(layout.displacement) * intoFrame1;
    if (T *j = jacobians[0]) jacobianOutput<T, Rows, 3>(j) = -displacementColumns;
    if (T *j = jacobians[3]) jacobianOutput<T, Rows, 3>(j) = displacementColumns;
    if (T *j = jacobians[1]) {
        jacobianOutput<T, Rows, 4>(j) = reducedStateFirstOrientationJacobian(layout, x, m, rotationJacobian);
    }
    if (T *j = jacobians[4]) {
        jacobianOutput<T, Rows, 4>(j) =
            m.template middleCols<3>(layout.rotation) * (rotationJacobian * quaternionLeftMatrix(x.q1Conjugate));
    }
    writeReducedStateSpeedBiasJacobians(layout, x, m, intoFrame1, jacobians[2], jacobians[5]);
}

} // namespace solver

#endif
