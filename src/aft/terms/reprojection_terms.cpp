// Reprojection of a map point into a camera of a key frame: in normalised
// image coordinates, and with a measured depth along the observed ray.

#include "aft/terms/residual_block_evaluation.h"
#include "aft/terms/term_support.h"
#include "slam/records/problem_adapter.h"
#include "util/math/lie.h"

namespace aft {
namespace {

// A map point seen from a camera of a key frame, and what the Jacobians of
// its reprojection reuse.
template <class T>
struct CameraPoint {
    Vector3<T> d; // map point minus key-frame position, in the world
    Vector4<T> qb, qc; // key-frame and camera orientations
    Vector3<T> pb; // the point in the body frame
    Vector3<T> pc; // in the camera frame, motion-corrected
    Vector3<T> angle; // the turn of the motion correction (zero without one)
    bool corrected;
};

template <class T>
CameraPoint<T> cameraPoint(const slam::ProblemAdapter::ResidualBlock::ReprojectionError &record,
                           const double *const *parameters) {
    CameraPoint<T> c;
    c.d = difference<T>(parameters[2], parameters[0]);
    c.qb = readBlock<T, 4>(parameters[1]);
    c.qc = readBlock<T, 4>(parameters[4]);
    c.pb = rotateVector(quaternionConjugate(c.qb), c.d);
    c.pc = rotateVector(c.qc, c.pb) + readBlock<T, 3>(parameters[3]);
    // A NaN time offset counts as set and propagates.
    c.corrected = record.motion != nullptr && record.timeOffset != 0.0f;
    c.angle = Vector3<T>::Zero();
    if (c.corrected) {
        const T tau = T(record.timeOffset);
        c.angle = tau * readBlock<T, 3>(record.motion);
        c.pc += c.angle.cross(c.pc) + tau * readBlock<T, 3>(record.motion + 3);
    }
    return c;
}

// The Jacobians of r = W·(n - m), n the normalised image point.
template <class T>
void writeReprojectionJacobians(const CameraPoint<T> &c, const Eigen::Matrix<T, 2, 1> &n,
                                const Eigen::Matrix<T, 2, 2> &w, T *const *jacobians) {
    const T inverseDepth = T(1.0 / double(c.pc.z()));
    Eigen::Matrix<T, 2, 3> projection;
    projection << inverseDepth, T(0), -n.x() * inverseDepth, T(0), inverseDepth, -n.y() * inverseDepth;
    // ∂r/∂(camera point before the motion correction): the correction is
    // linear in that point, so every block carries its factor.
    Eigen::Matrix<T, 2, 3> k = w * projection;
    if (c.corrected) k = k * (Matrix3<T>::Identity() + util::lie::hat(c.angle));

    const Matrix3<T> rc = unitRotationMatrix(c.qc);
    Matrix3<T> rb;
    Matrix94<T> bodyDerivative;
    if (jacobians[1]) {
        rb = rotationMatrixWithQuaternionJacobian(c.qb, bodyDerivative);
    } else {
        rb = unitRotationMatrix(c.qb);
    }
    const Eigen::Matrix<T, 2, 3> worldPoint = k * rc * rb.transpose();
    if (T *j = jacobians[0]) jacobianOutput<T, 2, 3>(j) = -worldPoint;
    if (T *j = jacobians[1]) jacobianOutput<T, 2, 4>(j) = k * rc * derivativeTransposeTimes(bodyDerivative, c.d);
    if (T *j = jacobians[2]) jacobianOutput<T, 2, 3>(j) = worldPoint;
    if (T *j = jacobians[3]) jacobianOutput<T, 2, 3>(j) = k;
    if (T *j = jacobians[4]) {
        Matrix94<T> cameraDerivative;
        rotationMatrixWithQuaternionJacobian(c.qc, cameraDerivative);
        jacobianOutput<T, 2, 4>(j) = k * derivativeTimes(cameraDerivative, c.pb);
    }
}

} // namespace
} // namespace aft

namespace slam {

using ResidualBlock = ProblemAdapter::ResidualBlock;

template <class T>
bool ResidualBlock::ReprojectionError::evaluate(const double *const *parameters, T *residuals,
                                                T *const *jacobians) const {
    using namespace aft;
    const CameraPoint<T> c = cameraPoint<T>(*this, parameters);
    const Eigen::Matrix<T, 2, 1> n(c.pc.x() / c.pc.z(), c.pc.y() / c.pc.z());
    const Eigen::Matrix<T, 2, 2> w = readMatrix<T, 2, 2>(weight.data());
    residualOutput<T, 2>(residuals) = w * (n - readMatrix<T, 2, 1>(measurement.data()));
    if (jacobians) writeReprojectionJacobians(c, n, w, jacobians);
    return true;
}

template <class T>
bool ResidualBlock::ReprojectionErrorWithDepth::evaluate(const double *const *parameters, T *residuals,
                                                         T *const *jacobians) const {
    using namespace aft;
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

} // namespace slam

namespace aft {

// Both under the robust loss.
template <class T>
T evaluateTagged(const StoredBlock<Blocks::ReprojectionError> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateRobustResidualBlock(stored, inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::ReprojectionErrorWithDepth> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateRobustResidualBlock(stored, inputs);
}

ORVANTA_TAGGED_EVALUATION(ReprojectionError)
ORVANTA_TAGGED_EVALUATION(ReprojectionErrorWithDepth)

} // namespace aft
