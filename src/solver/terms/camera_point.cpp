// The camera-point kernel shared by the reprojection terms.

#include "solver/terms/camera_point.h"
#include "solver/terms/term_support.h"
#include "util/math/lie.h"

namespace solver {

// Carries a map point from the world into a camera frame and differentiates a residual by the five
// blocks involved. cameraPoint runs first and keeps its intermediate values in a CameraPoint,
// which the other two functions only read. A derivative by the corrected point, such as
// normalisationJacobian gives, enters writeCameraPointJacobians as `outer` and is extended to each
// requested block by the chain rule.
template <class T>
CameraPoint<T> cameraPoint(const double *const *blocks, const CameraPointMotion &motion) {
    CameraPoint<T> c;
    c.d = difference<T>(blocks[2], blocks[0]);
    c.qb = readBlock<T, 4>(blocks[1]);
    c.qc = readBlock<T, 4>(blocks[4]);
    c.pb = rotateVector(quaternionConjugate(c.qb), c.d);
    c.pc = rotateVector(c.qc, c.pb) + readBlock<T, 3>(blocks[3]);
    // Only the rate is tested for null, so a velocity must be present whenever a rate and a
    // nonzero shift are.
    c.corrected = motion.rotationRate != nullptr && motion.timeShift != 0.0f;
    c.angle = Vector3<T>::Zero();
    if (c.corrected) {
        const T tau = T(motion.timeShift);
        c.angle = tau * readBlock<T, 3>(motion.rotationRate);
        // Both terms use the point before correction: angle (0, 0.1, 0) and point (0, 0, 2) give a
        // cross product of (0.2, 0, 0).
        c.pc += c.angle.cross(c.pc) + tau * readBlock<T, 3>(motion.velocity);
    }
    return c;
}

template <class T>
Eigen::Matrix<T, 2, 3> normalisationJacobian(const CameraPoint<T> &c, const Eigen::Matrix<T, 2, 1> &n) {
    // The reciprocal in double also in single precision.
    const T inverseDepth = T(1.0 / double(c.pc.z()));
    Eigen::Matrix<T, 2, 3> j;
    // Needs n = (x/z, y/z), since -x/z² is formed as -n.x/z: for pc = (1, 2, 4) the first row is
    // (0.25, 0, -0.0625).
    j << inverseDepth, T(0), -n.x() * inverseDepth, T(0), inverseDepth, -n.y() * inverseDepth;
    return j;
}

template <class T, int R>
void writeCameraPointJacobians(const CameraPoint<T> &c, const Eigen::Matrix<T, R, 3> &outer, T *const *jacobians) {
    Eigen::Matrix<T, R, 3> k = outer;
    if (c.corrected) k = k * (Matrix3<T>::Identity() + util::lie::hat(c.angle));

    const Matrix3<T> rc = unitRotationMatrix(c.qc);
    Matrix3<T> rb;
    Matrix94<T> bodyDerivative;
    // bodyDerivative is filled only in this branch and read below under the same condition.
    if (jacobians[1]) {
        rb = rotationMatrixWithQuaternionJacobian(c.qb, bodyDerivative);
    } else {
        rb = unitRotationMatrix(c.qb);
    }
    // The point and the key-frame position enter only through d = X - t_b, so their blocks differ
    // just in sign.
    const Eigen::Matrix<T, R, 3> worldPoint = k * rc * rb.transpose();
    if (T *j = jacobians[0]) jacobianOutput<T, R, 3>(j) = -worldPoint;
    if (T *j = jacobians[1]) jacobianOutput<T, R, 4>(j) = k * rc * derivativeTransposeTimes(bodyDerivative, c.d);
    if (T *j = jacobians[2]) jacobianOutput<T, R, 3>(j) = worldPoint;
    if (T *j = jacobians[3]) jacobianOutput<T, R, 3>(j) = k;
    if (T *j = jacobians[4]) {
        Matrix94<T> cameraDerivative;
        rotationMatrixWithQuaternionJacobian(c.qc, cameraDerivative);
        jacobianOutput<T, R, 4>(j) = k * derivativeTimes(cameraDerivative, c.pb);
    }
}

#define ORVANTA_CAMERA_POINT(T)                                                                                        \
    template CameraPoint<T> cameraPoint<T>(const double *const *, const CameraPointMotion &);                          \
    template Eigen::Matrix<T, 2, 3> normalisationJacobian<T>(const CameraPoint<T> &, const Eigen::Matrix<T, 2, 1> &);  \
    template void writeCameraPointJacobians<T, 2>(const CameraPoint<T> &, const Eigen::Matrix<T, 2, 3> &, T *const *); \
    template void writeCameraPointJacobians<T, 3>(const CameraPoint<T> &, const Eigen::Matrix<T, 3, 3> &, T *const *);
ORVANTA_CAMERA_POINT(float)
ORVANTA_CAMERA_POINT(double)

} // namespace solver
