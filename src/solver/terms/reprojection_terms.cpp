// Reprojection of a map point into a camera of a key frame: in normalised
// image coordinates, and with a measured depth along the observed ray.

#include "solver/records/problem_adapter.h"
#include "solver/terms/camera_point.h"
#include "solver/terms/residual_block_evaluation.h"
#include "solver/terms/term_support.h"

namespace solver {

using ResidualBlock = ProblemAdapter::ResidualBlock;

template <class T>
bool ResidualBlock::ReprojectionError::evaluate(const double *const *parameters, T *residuals,
                                                T *const *jacobians) const {
    // No camera model: the predicted point is the normalised point itself.
    const CameraPointMotion rates{motion, motion ? motion + 3 : nullptr, timeOffset};
    const CameraPoint<T> c = cameraPoint<T>(parameters, rates);
    const Eigen::Matrix<T, 2, 1> n(c.pc.x() / c.pc.z(), c.pc.y() / c.pc.z());
    const Eigen::Matrix<T, 2, 2> w = readMatrix<T, 2, 2>(weight.data());
    residualOutput<T, 2>(residuals) = w * (n - readMatrix<T, 2, 1>(measurement.data()));
    if (jacobians) writeCameraPointJacobians<T, 2>(c, w * normalisationJacobian(c, n), jacobians);
    return true;
}

template <class T>
bool ResidualBlock::ReprojectionErrorWithDepth::evaluate(const double *const *parameters, T *residuals,
                                                         T *const *jacobians) const {
    // The float floor, also in the double instance.
    const T minDepth = T(0.001f);
    const Vector3<T> d = difference<T>(parameters[2], parameters[0]);
    const Vector4<T> q = readBlock<T, 4>(parameters[1]);
    const Vector4<T> qc = readMatrix<T, 4, 1>(bodyToCameraRotation.data());
    const Vector3<T> pc =
        rotateVector(qc, rotateVector(quaternionConjugate(q), d)) + readMatrix<T, 3, 1>(bodyToCameraTranslation.data());
    const Matrix3<T> m = readMatrix<T, 3, 3>(observationRotation.data());
    const Matrix3<T> w = readMatrix<T, 3, 3>(sqrtInformation.data());
    Vector3<T> e = projectInverseDepth(m, pc, minDepth);
    e.z() -= T(measuredInverseDepth);
    residualOutput<T, 3>(residuals) = w * e;
    if (!jacobians) return true;

    const Vector3<T> y = m * pc;
    Matrix3<T> g;
    if (y.z() > minDepth) {
        const T z = y.z();
        g << T(1) / z, T(0), -y.x() / (z * z), T(0), T(1) / z, -y.y() / (z * z), T(0), T(0), -T(1) / (z * z);
    } else {
        // Below the floor the residual does not depend on the depth: this is
        // the derivative of the floored residual, finite at and behind the camera.
        g << T(1) / minDepth, T(0), T(0), T(0), T(1) / minDepth, T(0), T(0), T(0), T(0);
    }
    const Matrix3<T> wg = w * g * m;
    const Matrix3<T> rc = unitRotationMatrix(qc);
    Matrix94<T> derivative;
    const Matrix3<T> c = jacobians[1] ? rotationMatrixWithQuaternionJacobian(q, derivative) : unitRotationMatrix(q);
    const Matrix3<T> b = rc * c.transpose();
    if (T *j = jacobians[0]) jacobianOutput<T, 3, 3>(j) = -wg * b;
    if (T *j = jacobians[1]) jacobianOutput<T, 3, 4>(j) = wg * rc * derivativeTransposeTimes(derivative, d);
    if (T *j = jacobians[2]) jacobianOutput<T, 3, 3>(j) = wg * b;
    return true;
}

#define ORVANTA_REPROJECTION_TERMS(T)                                                                                  \
    template bool ResidualBlock::ReprojectionError::evaluate<T>(const double *const *, T *, T *const *) const;         \
    template bool ResidualBlock::ReprojectionErrorWithDepth::evaluate<T>(const double *const *, T *, T *const *) const;
ORVANTA_REPROJECTION_TERMS(float)
ORVANTA_REPROJECTION_TERMS(double)

// Both under the loss (ROBUST_TERM).
template <class T>
T evaluateTagged(const StoredBlock<Blocks::ReprojectionError> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::ReprojectionErrorWithDepth> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs);
}

ORVANTA_TAGGED_EVALUATION(ReprojectionError)
ORVANTA_TAGGED_EVALUATION(ReprojectionErrorWithDepth)

} // namespace solver
