// The simple IMU factor: one gyroscope and accelerometer reading taken as
// constant between two key frames, weighted by the noise parameters.

#include "aft/terms/residual_block_evaluation.h"
#include "aft/terms/term_support.h"
#include "slam/records/problem_adapter.h"

namespace slam {

using ResidualBlock = ProblemAdapter::ResidualBlock;

// The parameters are position, orientation and a 9-vector for the older key frame, then the same
// three for the newer one. The residual rows are position 0-2, velocity change 3-5, rotation 6-8,
// accelerometer bias 9-11 and gyroscope bias 12-14. Residuals are written in full before any
// Jacobian is considered.
template <class T>
bool ResidualBlock::ImuFactor::evaluate(const NoiseParameters &noise, const double *const *parameters, T *residuals,
                                        T *const *jacobians) const {
    using namespace aft;
    const Vector4<T> q1Conjugate = quaternionConjugate(readBlock<T, 4>(parameters[1]));
    const Vector4<T> q2 = readBlock<T, 4>(parameters[4]);
    const Eigen::Matrix<T, 9, 1> s1 = readBlock<T, 9>(parameters[2]);
    const Eigen::Matrix<T, 9, 1> s2 = readBlock<T, 9>(parameters[5]);
    // The 9-vector holds velocity, gyroscope bias, accelerometer bias. The residual has the two
    // biases the other way round, so bias columns 6-8 pair with rows 9-11 and columns 3-5 with
    // rows 12-14 below.
    const Vector3<T> v1 = s1.template head<3>(), bg1 = s1.template segment<3>(3), ba1 = s1.template tail<3>();
    const Vector3<T> v2 = s2.template head<3>(), bg2 = s2.template segment<3>(3), ba2 = s2.template tail<3>();
    const T dt = T(deltaTime);
    // Needs a non-zero deltaTime, as the first nine rows are scaled by the inverse.
    const T inverseDt = T(1) / dt;
    const Vector3<T> omega = readMatrix<T, 3, 1>(angularRate.data());
    const Vector3<T> corrected = readMatrix<T, 3, 1>(specificForce.data()) - ba1;
    const T wp = T(noise.imuPositionWeight), wa = T(noise.imuAccelerationWeight), ww = T(noise.imuRotationWeight);
    // The bias random walks are weighted over a unit interval whatever Δt is.
    const T ka = randomWalkWeight(T(noise.accBiasDeviation), T(1));
    const T kw = randomWalkWeight(T(noise.gyroBiasDeviation), T(1));

    // The reading turns into the world with the newer key frame's orientation.
    const Vector3<T> acceleration = rotateVector(q2, corrected) - Vector3<T>(T(0), T(0), T(noise.gravityMagnitude));
    // The turn from the older to the newer frame; equal orientations give the identity and a zero
    // theta.
    const Vector4<T> increment = quaternionMultiply(q1Conjugate, q2);
    Matrix34<T> logJacobian;
    const Vector3<T> theta = quaternionLog(increment, jacobians ? &logJacobian : nullptr);

    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residuals);
    // Compares the mean velocity over the interval with v1 alone: a move of 0.5 in 0.25 s with v1
    // = 2 leaves zero.
    r.template segment<3>(0) = (wp * inverseDt) * (difference<T>(parameters[3], parameters[0]) - dt * v1);
    r.template segment<3>(3) = wa * ((v2 - v1) * inverseDt - acceleration);
    // A turn of 0.2 rad about z in 0.1 s with a rate of 2 rad/s and no bias gives 0.2 - 2 * 0.1 =
    // 0.
    r.template segment<3>(6) = ww * (theta - (omega - bg1) * dt) * inverseDt;
    r.template segment<3>(9) = ka * (ba2 - ba1);
    r.template segment<3>(12) = kw * (bg2 - bg1);
    if (!jacobians) return true;

    const Matrix3<T> identity = Matrix3<T>::Identity();
    if (T *j = jacobians[0]) {
        auto out = jacobianOutput<T, 15, 3>(j);
        // Only the non-zero blocks are assigned, and the caller's buffer may hold anything, so
        // each Jacobian is cleared first.
        out.setZero();
        out.template block<3, 3>(0, 0) = -(wp * inverseDt) * identity;
    }
    if (T *j = jacobians[1]) {
        auto out = jacobianOutput<T, 15, 4>(j);
        out.setZero();
        // The increment is the right matrix of q2 times the conjugate of q1, so the derivative by
        // q1 itself also needs the conjugation's sign changes on the columns.
        out.template block<3, 4>(6, 0) = (ww * inverseDt) * logJacobian * conjugateColumns(quaternionRightMatrix(q2));
    }
    if (T *j = jacobians[2]) {
        auto out = jacobianOutput<T, 15, 9>(j);
        out.setZero();
        // The interval cancels here: -(wp / dt) * dt.
        out.template block<3, 3>(0, 0) = -wp * identity;
        out.template block<3, 3>(3, 0) = -(wa * inverseDt) * identity;
        // Positive because two minus signs meet: the bias is subtracted from the reading, and the
        // acceleration from the velocity change.
        out.template block<3, 3>(3, 6) = wa * unitRotationMatrix(q2);
        out.template block<3, 3>(6, 3) = ww * identity;
        out.template block<3, 3>(9, 6) = -ka * identity;
        out.template block<3, 3>(12, 3) = -kw * identity;
    }
    if (T *j = jacobians[3]) {
        auto out = jacobianOutput<T, 15, 3>(j);
        out.setZero();
        out.template block<3, 3>(0, 0) = (wp * inverseDt) * identity;
    }
    if (T *j = jacobians[4]) {
        auto out = jacobianOutput<T, 15, 4>(j);
        out.setZero();
        Matrix94<T> derivative;
        // Called for the derivative alone; the returned matrix is not needed. The corrected
        // reading does not depend on q2, and gravity is constant and drops out.
        rotationMatrixWithQuaternionJacobian(q2, derivative);
        out.template block<3, 4>(3, 0) = -wa * derivativeTimes(derivative, corrected);
        out.template block<3, 4>(6, 0) = (ww * inverseDt) * logJacobian * quaternionLeftMatrix(q1Conjugate);
    }
    if (T *j = jacobians[5]) {
        auto out = jacobianOutput<T, 15, 9>(j);
        out.setZero();
        out.template block<3, 3>(3, 0) = (wa * inverseDt) * identity;
        out.template block<3, 3>(9, 6) = ka * identity;
        out.template block<3, 3>(12, 3) = kw * identity;
    }
    return true;
}

template bool ResidualBlock::ImuFactor::evaluate<float>(const NoiseParameters &, const double *const *, float *,
                                                        float *const *) const;
template bool ResidualBlock::ImuFactor::evaluate<double>(const NoiseParameters &, const double *const *, double *,
                                                         double *const *) const;

} // namespace slam

namespace aft {

// The factor reads its weights from the problem's noise parameters.
template <class T>
T evaluateTagged(const StoredBlock<Blocks::ImuFactor> &stored, const EvaluationInputs<T> &inputs) {
    // The lambda supplies the noise argument, leaving the three-argument form that the shared
    // evaluation calls.
    return evaluateResidualBlock(stored, inputs, [&stored, &inputs](const double *const *v, T *r, T *const *j) {
        stored.record.template evaluate<T>(inputs.noise, v, r, j);
    });
}

ORVANTA_TAGGED_EVALUATION(ImuFactor)

} // namespace aft
