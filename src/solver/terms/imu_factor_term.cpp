// The simple IMU factor: one gyroscope and accelerometer reading taken as
// constant between two key frames, weighted by the noise parameters.

#include "solver/records/problem_adapter.h"
#include "solver/terms/residual_block_evaluation.h"
#include "solver/terms/term_support.h"

namespace solver {
namespace {

// What the residual rows and the Jacobian blocks of one evaluation share.
template <class T>
struct ImuFactorPoint {
    Vector4<T> q1Conjugate, q2;
    Eigen::Matrix<T, 9, 1> s1, s2; // speed and biases: v, bg, ba
    Vector3<T> corrected; // the specific force less key frame 1's accelerometer bias
    T dt, inverseDt;
    T wp, wa, ww; // weights of the position, velocity and rotation rows
    T ka, kw; // of the accelerometer- and gyroscope-bias rows
};

template <class T>
ImuFactorPoint<T> readImuFactorPoint(const Blocks::ImuFactor &factor, const NoiseParameters &noise,
                                     const double *const *parameters) {
    ImuFactorPoint<T> x;
    x.q1Conjugate = quaternionConjugate(readBlock<T, 4>(parameters[1]));
    x.q2 = readBlock<T, 4>(parameters[4]);
    x.s1 = readBlock<T, 9>(parameters[2]);
    x.s2 = readBlock<T, 9>(parameters[5]);
    x.corrected = readMatrix<T, 3, 1>(factor.specificForce.data()) - x.s1.template tail<3>();
    x.dt = T(factor.deltaTime);
    x.inverseDt = T(1) / x.dt;
    x.wp = T(noise.imuPositionWeight);
    x.wa = T(noise.imuAccelerationWeight);
    x.ww = T(noise.imuRotationWeight);
    // The bias random walks are per square root of a second, as in the
    // pre-integrator: their variance over the interval is σ²·Δt.
    x.ka = randomWalkWeight(T(noise.accBiasDeviation), x.dt);
    x.kw = randomWalkWeight(T(noise.gyroBiasDeviation), x.dt);
    return x;
}

// The 15 rows: position, velocity, rotation, accelerometer bias, gyroscope
// bias. `logJacobian` (may be null) receives the rotation log's Jacobian.
template <class T>
void writeImuFactorResiduals(const Blocks::ImuFactor &factor, const NoiseParameters &noise, const ImuFactorPoint<T> &x,
                             const double *const *parameters, T *residuals, Matrix34<T> *logJacobian) {
    const Vector3<T> v1 = x.s1.template head<3>(), bg1 = x.s1.template segment<3>(3), ba1 = x.s1.template tail<3>();
    const Vector3<T> v2 = x.s2.template head<3>(), bg2 = x.s2.template segment<3>(3), ba2 = x.s2.template tail<3>();
    const Vector3<T> omega = readMatrix<T, 3, 1>(factor.angularRate.data());
    // The reading turns into the world with the newer key frame's orientation.
    const Vector3<T> acceleration = rotateVector(x.q2, x.corrected) - Vector3<T>(T(0), T(0), T(noise.gravityMagnitude));
    const Vector4<T> increment = quaternionMultiply(x.q1Conjugate, x.q2);
    const Vector3<T> theta = quaternionLog(increment, logJacobian);

    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residuals);
    r.template segment<3>(0) = (x.wp * x.inverseDt) * (difference<T>(parameters[3], parameters[0]) - x.dt * v1);
    r.template segment<3>(3) = x.wa * ((v2 - v1) * x.inverseDt - acceleration);
    r.template segment<3>(6) = x.ww * (theta - (omega - bg1) * x.dt) * x.inverseDt;
    r.template segment<3>(9) = x.ka * (ba2 - ba1);
    r.template segment<3>(12) = x.kw * (bg2 - bg1);
}

// Blocks p1 and p2 (either may be null): the position rows only.
template <class T>
void writePositionJacobians(const ImuFactorPoint<T> &x, T *first, T *second) {
    const Matrix3<T> identity = Matrix3<T>::Identity();
    if (first) {
        auto out = jacobianOutput<T, 15, 3>(first);
        out.setZero();
        out.template block<3, 3>(0, 0) = -(x.wp * x.inverseDt) * identity;
    }
    if (second) {
        auto out = jacobianOutput<T, 15, 3>(second);
        out.setZero();
        out.template block<3, 3>(0, 0) = (x.wp * x.inverseDt) * identity;
    }
}

// Blocks q1 and q2: the rotation rows, and for q2 the velocity rows.
template <class T>
void writeOrientationJacobians(const ImuFactorPoint<T> &x, const Matrix34<T> &logJacobian, T *first, T *second) {
    if (first) {
        auto out = jacobianOutput<T, 15, 4>(first);
        out.setZero();
        out.template block<3, 4>(6, 0) =
            (x.ww * x.inverseDt) * logJacobian * conjugateColumns(quaternionRightMatrix(x.q2));
    }
    if (second) {
        auto out = jacobianOutput<T, 15, 4>(second);
        out.setZero();
        Matrix94<T> derivative;
        rotationMatrixWithQuaternionJacobian(x.q2, derivative);
        out.template block<3, 4>(3, 0) = -x.wa * derivativeTimes(derivative, x.corrected);
        out.template block<3, 4>(6, 0) = (x.ww * x.inverseDt) * logJacobian * quaternionLeftMatrix(x.q1Conjugate);
    }
}

// Blocks s1 and s2: velocity and bias columns.
template <class T>
void writeSpeedBiasJacobians(const ImuFactorPoint<T> &x, T *first, T *second) {
    const Matrix3<T> identity = Matrix3<T>::Identity();
    if (first) {
        auto out = jacobianOutput<T, 15, 9>(first);
        out.setZero();
        out.template block<3, 3>(0, 0) = -x.wp * identity;
        out.template block<3, 3>(3, 0) = -(x.wa * x.inverseDt) * identity;
        out.template block<3, 3>(3, 6) = x.wa * unitRotationMatrix(x.q2);
        out.template block<3, 3>(6, 3) = x.ww * identity;
        out.template block<3, 3>(9, 6) = -x.ka * identity;
        out.template block<3, 3>(12, 3) = -x.kw * identity;
    }
    if (second) {
        auto out = jacobianOutput<T, 15, 9>(second);
        out.setZero();
        out.template block<3, 3>(3, 0) = (x.wa * x.inverseDt) * identity;
        out.template block<3, 3>(9, 6) = x.ka * identity;
        out.template block<3, 3>(12, 3) = x.kw * identity;
    }
}

} // namespace

template <class T>
bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate(const NoiseParameters &noise, const double *const *parameters,
                                                        T *residuals, T *const *jacobians) const {
    const ImuFactorPoint<T> x = readImuFactorPoint<T>(*this, noise, parameters);
    Matrix34<T> logJacobian;
    writeImuFactorResiduals(*this, noise, x, parameters, residuals, jacobians ? &logJacobian : nullptr);
    if (!jacobians) return true;
    writePositionJacobians(x, jacobians[0], jacobians[3]);
    writeOrientationJacobians(x, logJacobian, jacobians[1], jacobians[4]);
    writeSpeedBiasJacobians(x, jacobians[2], jacobians[5]);
    return true;
}

template bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate<float>(const NoiseParameters &, const double *const *,
                                                                        float *, float *const *) const;
template bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate<double>(const NoiseParameters &, const double *const *,
                                                                         double *, double *const *) const;

// The factor reads its weights from the problem's noise parameters.
template <class T>
T evaluateTagged(const StoredBlock<Blocks::ImuFactor> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateResidualBlock(stored, inputs, [&stored, &inputs](const double *const *v, T *r, T *const *j) {
        stored.record.template evaluate<T>(inputs.noise, v, r, j);
    });
}

ORVANTA_TAGGED_EVALUATION(ImuFactor)

} // namespace solver
