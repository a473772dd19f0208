#ifndef ORVANTA_AFT_TERMS_REDUCED_STATE_FACTOR_H
#define ORVANTA_AFT_TERMS_REDUCED_STATE_FACTOR_H

// Factors between two key frames whose residual is affine in a reduced state
// h of the two frames, r = M·h + c: the recovered IMU factor and the VIO
// factor. h holds only quantities unchanged by a common translation of both
// frames or a common turn about the world vertical: the tilt of frame 1 on a
// stored basis, the deviation of the relative rotation from a reference, the
// displacement and velocity change seen from frame 1 (and, for the VIO factor,
// frame 1's own velocity), and the four bias vectors.
//
// Blocks: p1 (3), q1 (4), s1 = (v1, bg1, ba1) (9), p2, q2, s2.

#include "aft/terms/term_support.h"

namespace aft {

// Where each quantity starts in h (and among the columns of M); a negative
// `velocity` means h has no row for C1ᵀ·v1.
struct ReducedStateLayout {
    int tilt, rotation, displacement, velocityChange, velocity, gyroBias1, accBias1, gyroBias2, accBias2;
};

// Rows of M and the record's values: q̄, B (b1 then b2), M column-major, c.
// The displacement is p2 - p1 - Δt·v1.
template <class T, int Rows, int Cols>
void evaluateReducedStateFactor(const ReducedStateLayout &layout, const double *relativeRotation,
                                const double *gravityBasis, const double *matrix, const double *offset,
                                double deltaTime, const double *const *parameters, T *residuals, T *const *jacobians) {
    using MatrixM = Eigen::Matrix<T, Rows, Cols>;
    const MatrixM m = Eigen::Map<const Eigen::Matrix<double, Rows, Cols>>(matrix).template cast<T>();
    const auto columns = [&m](int first) { return m.template middleCols<3>(first); };

    const Vector4<T> q1 = readBlock<T, 4>(parameters[1]);
    const Vector4<T> q2 = readBlock<T, 4>(parameters[4]);
    const Vector4<T> q1Conjugate = quaternionConjugate(q1);
    const Eigen::Matrix<T, 9, 1> s1 = readBlock<T, 9>(parameters[2]);
    const Eigen::Matrix<T, 9, 1> s2 = readBlock<T, 9>(parameters[5]);
    const Vector3<T> v1 = s1.template head<3>();
    const T dt = T(deltaTime);
    const Vector3<T> displacement = difference<T>(parameters[3], parameters[0]) - dt * v1;
    const Vector3<T> velocityChange = s2.template head<3>() - v1;
    const Vector3<T> down(T(0), T(0), T(-1));
    const Eigen::Matrix<T, 2, 3> basis = readMatrix<T, 3, 2>(gravityBasis).transpose();

    Matrix34<T> rotationJacobian;
    const Vector4<T> relative = quaternionMultiply(q1Conjugate, q2);
    Eigen::Matrix<T, Cols, 1> h;
    h.template segment<2>(layout.tilt) = basis * rotateVector(q1Conjugate, down);
    h.template segment<3>(layout.rotation) =
        rotationDifference(relative, readMatrix<T, 4, 1>(relativeRotation), jacobians ? &rotationJacobian : nullptr);
    h.template segment<3>(layout.displacement) = rotateVector(q1Conjugate, displacement);
    h.template segment<3>(layout.velocityChange) = rotateVector(q1Conjugate, velocityChange);
    if (layout.velocity >= 0) h.template segment<3>(layout.velocity) = rotateVector(q1Conjugate, v1);
    h.template segment<3>(layout.gyroBias1) = s1.template segment<3>(3);
    h.template segment<3>(layout.accBias1) = s1.template tail<3>();
    h.template segment<3>(layout.gyroBias2) = s2.template segment<3>(3);
    h.template segment<3>(layout.accBias2) = s2.template tail<3>();
    residualOutput<T, Rows>(residuals) =
        Eigen::Map<const Eigen::Matrix<double, Rows, 1>>(offset).template cast<T>() + m * h;
    if (!jacobians) return;

    const Matrix3<T> intoFrame1 = unitRotationMatrix(q1Conjugate);
    const Eigen::Matrix<T, Rows, 3> displacementColumns = columns(layout.displacement) * intoFrame1;
    if (T *j = jacobians[0]) jacobianOutput<T, Rows, 3>(j) = -displacementColumns;
    if (T *j = jacobians[3]) jacobianOutput<T, Rows, 3>(j) = displacementColumns;
    if (T *j = jacobians[1]) {
        Matrix94<T> derivative;
        rotationMatrixWithQuaternionJacobian(q1, derivative);
        Eigen::Matrix<T, Rows, 4> out =
            m.template middleCols<2>(layout.tilt) * basis * derivativeTransposeTimes(derivative, down) +
            columns(layout.displacement) * derivativeTransposeTimes(derivative, displacement) +
            columns(layout.velocityChange) * derivativeTransposeTimes(derivative, velocityChange) +
            columns(layout.rotation) * (rotationJacobian * conjugateColumns(quaternionRightMatrix(q2)));
        if (layout.velocity >= 0) out += columns(layout.velocity) * derivativeTransposeTimes(derivative, v1);
        jacobianOutput<T, Rows, 4>(j) = out;
    }
    if (T *j = jacobians[4]) {
        jacobianOutput<T, Rows, 4>(j) =
            columns(layout.rotation) * (rotationJacobian * quaternionLeftMatrix(q1Conjugate));
    }
    if (T *j = jacobians[2]) {
        auto out = jacobianOutput<T, Rows, 9>(j);
        Eigen::Matrix<T, Rows, 3> velocityColumns = -columns(layout.velocityChange) - dt * columns(layout.displacement);
        if (layout.velocity >= 0) velocityColumns += columns(layout.velocity);
        out.template leftCols<3>() = velocityColumns * intoFrame1;
        out.template middleCols<3>(3) = columns(layout.gyroBias1);
        out.template rightCols<3>() = columns(layout.accBias1);
    }
    if (T *j = jacobians[5]) {
        auto out = jacobianOutput<T, Rows, 9>(j);
        out.template leftCols<3>() = columns(layout.velocityChange) * intoFrame1;
        out.template middleCols<3>(3) = columns(layout.gyroBias2);
        out.template rightCols<3>() = columns(layout.accBias2);
    }
}

} // namespace aft

#endif
