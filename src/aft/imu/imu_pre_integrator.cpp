/*
 * Propagates a 16-value motion state, its covariance P and the accumulated transition Φ through
 * IMU readings, then turns them into a factor between the start and end states. A step gets its
 * new state and derivatives from imuStateStep, builds the blocks of F and the noise input from
 * them, and applies these to P and Φ before the state is replaced. The writers chain from the
 * whitened linear factor through the increment form to the recovered one. The start values date
 * from reset, while P and Φ date from the last reset or restart.
 */
#include "aft/imu/imu_pre_integrator.h"

#include "aft/imu/imu_state_step.h"
#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Cholesky>

#include <cmath>

namespace aft {

namespace {

using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Vector16 = Eigen::Matrix<double, 16, 1>;
using Matrix43 = Eigen::Matrix<double, 4, 3>;

// State layout.
constexpr int POSITION = 0, ORIENTATION = 3, VELOCITY = 7, GYRO_BIAS = 10, ACC_BIAS = 13;

// The blocks of one step's transition F that differ from the identity, and
// of its noise input G (columns: accelerometer, gyroscope, gyroscope and
// accelerometer bias random walks; the last two enter as identities).
struct PreIntegrationStep {
    double dt = 0;
    Eigen::Matrix4d orientationByOrientation; // F(3-6, 3-6)
    Matrix43 orientationByGyroBias; // F(3-6, 10-12) = -G(3-6, 3-5)
    Eigen::Matrix<double, 3, 4> velocityByOrientation; // F(7-9, 3-6)
    Eigen::Matrix3d velocityByGyroBias; // F(7-9, 10-12) = -G(7-9, 3-5)
    Eigen::Matrix3d velocityByAccBias; // F(7-9, 13-15) = -G(7-9, 0-2)
};

// M ← F·M, using only F's non-identity blocks. The position moves with the
// mean of the velocities before and after the step.
template <int Cols>
void preIntegrationApplyTransition(const PreIntegrationStep &f, Eigen::Matrix<double, 16, Cols> &m) {
    // Copied because the velocity change and the new orientation rows both need the orientation
    // rows from before the step.
    const Eigen::Matrix<double, 4, Cols> orientation = m.template middleRows<4>(ORIENTATION);
    const Eigen::Matrix<double, 3, Cols> velocityChange = f.velocityByOrientation * orientation +
                                                          f.velocityByGyroBias * m.template middleRows<3>(GYRO_BIAS) +
                                                          f.velocityByAccBias * m.template middleRows<3>(ACC_BIAS);
    // Must run before the velocity rows are updated, as it reads their old values. With dt = 0.01,
    // a velocity entry of 2 and a change of 0.4, the position gains 0.02 + 0.002 = 0.022, which is
    // dt times the mean velocity 2.2.
    m.template middleRows<3>(POSITION) += f.dt * m.template middleRows<3>(VELOCITY) + (0.5 * f.dt) * velocityChange;
    m.template middleRows<4>(ORIENTATION) =
        f.orientationByOrientation * orientation + f.orientationByGyroBias * m.template middleRows<3>(GYRO_BIAS);
    m.template middleRows<3>(VELOCITY) += velocityChange;
}

class ImuPreIntegratorEKF : public ImuPreIntegratorBase {
public:
    explicit ImuPreIntegratorEKF(const solver::NoiseParameters &noise) : noise(noise) {
        q.setZero();
        // Weights are inverse standard deviations, so a weight of 2 gives a variance of 0.25; a
        // weight must not be zero. The diagonal runs accelerometer 0-2, gyroscope 3-5, gyroscope
        // bias 6-8, accelerometer bias 9-11.
        q.block<3, 3>(0, 0) = std::pow(double(noise.imuAccelerationWeight), -2) * Eigen::Matrix3d::Identity();
        q.block<3, 3>(3, 3) = std::pow(double(noise.imuRotationWeight), -2) * Eigen::Matrix3d::Identity();
        const double accWalk = double(noise.accBiasDeviation) * double(noise.accBiasDeviation);
        const double gyroWalk = double(noise.gyroBiasDeviation) * double(noise.gyroBiasDeviation);
        // A deviation of zero leaves its block at zero, and that bias then gains no variance of
        // its own from the steps.
        if (accWalk > 0) q.block<3, 3>(9, 9) = accWalk * Eigen::Matrix3d::Identity();
        if (gyroWalk > 0) q.block<3, 3>(6, 6) = gyroWalk * Eigen::Matrix3d::Identity();
        positionVarianceRate = std::pow(double(noise.imuPositionWeight), -2);
        for (int m = 0; m < 3; ++m) {
            Eigen::Vector4d unit = Eigen::Vector4d::Zero();
            unit(m) = 1;
            // Multiplying this matrix by q gives q ⊗ unit, which transitionOf uses to insert a
            // small rotation about axis m after q. The matrices are constant, so they are built
            // once.
            unitRightMatrices[m] = solver::quaternionRightMatrix<double>(unit);
        }
        x.setZero();
        x(6) = 1;
        x0 = x;
        p.setZero();
        phi.setIdentity();
    }

    void reset(const util::SE3d &pose, const double *speedBias) override {
        startPosition = pose.translation();
        startOrientation = util::quaternionToScalarLast(pose.rotation());
        // The state holds the position relative to the start; the absolute start position is added
        // back only when poses and factors are written.
        positionOffset.setZero();
        orientation = startOrientation;
        startSpeedBias = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(speedBias);
        currentSpeedBias = startSpeedBias;
        deltaTime = 0;
        // Comes last because restart assembles x from the members set above.
        restart();
    }

    void restart() override {
        // Keeps x equal to the position offset, orientation and speed-and-biases held in the
        // members, as integrate also does after a step. The start values and deltaTime are left as
        // they are.
        x << positionOffset, orientation, currentSpeedBias;
        x0 = x;
        p.setZero();
        phi.setIdentity();
    }

    void setLastReading(const std::array<float, 6> &reading) override {
        lastReading = reading;
        hasLastReading = true;
    }

    void integrate(double dt, const std::array<float, 6> &reading) override {
        // Written as a negation so that a NaN step is skipped too. A skipped reading is not stored
        // either, so the next step still starts from the earlier one.
        if (!(dt > 0)) return;
        const std::array<float, 6> &first = hasLastReading ? lastReading : reading;
        const Eigen::Vector4d qBefore = x.segment<4>(ORIENTATION);
        const ImuStateStep step = imuStateStep(
            x, dt, Eigen::Vector3d(first[0], first[1], first[2]), Eigen::Vector3d(first[3], first[4], first[5]),
            Eigen::Vector3d(reading[0], reading[1], reading[2]), Eigen::Vector3d(reading[3], reading[4], reading[5]),
            double(noise.gravityMagnitude));
        // Must follow the state step: first may refer to lastReading, and storing the new reading
        // earlier would make both ends of the step the same.
        setLastReading(reading);
        const StepNoise stepNoise = transitionOf(step, dt, qBefore);
        propagateCovariance(stepNoise, step.rotation, dt);
        // The new step multiplies from the left, so Φ becomes F_n · … · F_1 and maps a change of
        // the restart state to a change of the current one.
        preIntegrationApplyTransition<16>(stepNoise.f, phi);

        x = step.next;
        positionOffset = x.segment<3>(POSITION);
        orientation = x.segment<4>(ORIENTATION);
        currentSpeedBias = x.tail<9>();
        deltaTime = float(double(deltaTime) + dt);
    }

    void currentState(util::SE3d &pose, double *speedBias) const override {
        pose = util::SE3d::fromTranslationQuaternion(startPosition + positionOffset,
                                                     util::quaternionFromScalarLast(orientation));
        Eigen::Map<Eigen::Matrix<double, 9, 1>> out(speedBias);
        out = currentSpeedBias;
    }

    Eigen::MatrixXd covariance() const override { return p; }
    Eigen::VectorXd stateVector() const override { return x; }
    const Eigen::Matrix<double, 16, 16> &transition() const override { return phi; }
    const Eigen::Matrix<double, 16, 1> &restartState() const override { return x0; }

    void output(LinearImuFactor &out) const override {
        Eigen::Matrix<double, 15, 16> toError = Eigen::Matrix<double, 15, 16>::Zero();
        toError.block<3, 3>(0, 0).setIdentity();
        // Maps a change of the end quaternion to the 3-vector error e about the end orientation,
        // which takes the 16 state values to 15 error values. Velocity and biases therefore move
        // from index 7 to index 6.
        toError.block<3, 4>(3, 3) = solver::quaternionLeftMatrixVectorRows(orientation).transpose();
        toError.block<9, 9>(6, 7).setIdentity();
        Eigen::Matrix<double, 16, 15> fromError = Eigen::Matrix<double, 16, 15>::Zero();
        fromError.block<3, 3>(0, 0).setIdentity();
        // The opposite direction at the start: q ≈ q_start ⊗ (e, 1) makes the change of q linear
        // in e. It uses the start orientation because Φ acts on the start state.
        fromError.block<4, 3>(3, 3) = solver::quaternionLeftMatrixVectorRows(startOrientation);
        fromError.block<9, 9>(7, 6).setIdentity();

        const Eigen::Matrix<double, 15, 15> sigma = toError * p * toError.transpose();
        const Eigen::LLT<Eigen::Matrix<double, 15, 15>> cholesky(sigma);
        const Eigen::Matrix<double, 15, 15> whitening =
            cholesky.matrixL().solve(Eigen::Matrix<double, 15, 15>::Identity());
        out.j1 = whitening;
        // The residual is the whitened end error less the end error that the start error leads to
        // through Φ, hence the minus sign.
        out.j0 = -whitening * toError * phi * fromError;
        Eigen::Matrix<double, 15, 1> start, end;
        start << startPosition, Eigen::Vector3d::Zero(), startSpeedBias;
        end << startPosition + positionOffset, Eigen::Vector3d::Zero(), currentSpeedBias;
        // Orientation errors are zero at both ends, as the states are also the linearisation
        // points, so this constant cancels the remaining terms and makes the residual zero there.
        out.c = -(out.j0 * start + out.j1 * end);
        Eigen::Map<Eigen::Vector4d>(out.firstOrientation.data()) = startOrientation;
        Eigen::Map<Eigen::Vector4d>(out.secondOrientation.data()) = orientation;
    }

    void writeImuFactor(IncrementImuFactor &out) const override {
        LinearImuFactor linear;
        output(linear);
        const util::SE3d startPose = startPoseValue(), endPose = endPoseValue();
        const Eigen::Matrix<double, 15, 1> zero = Eigen::Matrix<double, 15, 1>::Zero();
        // The poses are built from the same quaternions that output stored, so the orientation
        // errors are zero as the conversion assumes. The zero offset keeps the residual zero at
        // the pre-integrated states.
        fillImuFactor(
            {linear, startPose, endPose, startSpeedBias.data(), currentSpeedBias.data(), deltaTime, zero.data()}, out);
    }

    void writeRecoveredImuFactor(solver::NonLinearRecoveredImuFactor &out) const override {
        IncrementImuFactor increment;
        writeImuFactor(increment);
        const util::SE3d startPose = startPoseValue(), endPose = endPoseValue();
        const Eigen::Matrix<double, 15, 1> zero = Eigen::Matrix<double, 15, 1>::Zero();
        buildRecoveredImuFactor(
            {increment, startPose, endPose, startSpeedBias.data(), currentSpeedBias.data(), deltaTime, zero.data()},
            out);
    }

    bool hasData() const override {
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                if (!(std::abs(p(i, j)) <= 1e-12)) return true;
        return false;
    }

private:
    // One step's transition with the gyroscope noise's input columns to the
    // orientation and the velocity.
    struct StepNoise {
        PreIntegrationStep f;
        Matrix43 orientation;
        Eigen::Matrix3d velocity;
    };

    StepNoise transitionOf(const ImuStateStep &step, double dt, const Eigen::Vector4d &qBefore) const {
        StepNoise out;
        PreIntegrationStep &f = out.f;
        f.dt = dt;
        f.orientationByOrientation = solver::quaternionRightMatrix<double>(step.turn);
        // The step's velocity change is dt·(R(q)·a0 + R(q ⊗ turn)·a1)/2 - g·dt.
        const Eigen::Matrix<double, 3, 4> byEndOrientation =
            (0.5 * dt) * solver::derivativeTimes<double>(step.rotationDerivative, step.acceleration);
        // The orientation before the step acts twice: directly on the first reading, and through
        // the end orientation on the last. The second path is the chain rule with
        // orientationByOrientation, which must already be set.
        f.velocityByOrientation =
            (0.5 * dt) * solver::derivativeTimes<double>(step.rotationBeforeDerivative, step.accelerationBefore) +
            byEndOrientation * f.orientationByOrientation;
        f.velocityByAccBias = -(0.5 * dt) * (step.rotationBefore + step.rotation);
        // Gyroscope noise enters as a small rotation between q and the turn:
        // it moves the step's end orientation only.
        for (int m = 0; m < 3; ++m) {
            // This is dt/2 · (q ⊗ unit) ⊗ turn. The half is the quaternion's: a rate error of 0.2
            // rad/s over 0.01 s is a rotation of 0.002 rad, whose vector part is 0.001.
            out.orientation.col(m) = 0.5 * dt * f.orientationByOrientation * unitRightMatrices[m] * qBefore;
        }
        out.velocity = byEndOrientation * out.orientation;
        // The bias is subtracted from the measured rate, so it acts like gyroscope noise with the
        // opposite sign.
        f.orientationByGyroBias = -out.orientation;
        f.velocityByGyroBias = -out.velocity;
        return out;
    }

    // P ← F·P·Fᵀ + G·Q·Gᵀ, F applied by its blocks; G acts on the position,
    // orientation and velocity (the first ten state values), the position
    // taking half a step of the velocity's noise.
    void propagateCovariance(const StepNoise &stepNoise, const Eigen::Matrix3d &rotation, double dt) {
        // The helper only multiplies from the left. F·P is therefore transposed, multiplied by F
        // again and transposed back, which gives F·P·Fᵀ.
        preIntegrationApplyTransition<16>(stepNoise.f, p);
        Matrix16 transposed = p.transpose();
        preIntegrationApplyTransition<16>(stepNoise.f, transposed);
        p = transposed.transpose();
        // Each of the two noise blocks is a multiple of the identity, so one diagonal entry stands
        // for it. Scaling G by the deviations lets g·gᵀ stand for G·Q·Gᵀ.
        const double accSigma = std::sqrt(q(0, 0)), gyroSigma = std::sqrt(q(3, 3));
        Eigen::Matrix<double, 10, 6> g = Eigen::Matrix<double, 10, 6>::Zero();
        g.block<3, 3>(VELOCITY, 0) = (accSigma * dt) * rotation;
        g.block<4, 3>(ORIENTATION, 3) = gyroSigma * stepNoise.orientation;
        g.block<3, 3>(VELOCITY, 3) = gyroSigma * stepNoise.velocity;
        // Reads the velocity rows, so both of their blocks must be filled first.
        g.block<3, 6>(POSITION, 0) = (0.5 * dt) * g.block<3, 6>(VELOCITY, 0);
        p.topLeftCorner<10, 10>() += g * g.transpose();
        // The bias walks are per square root of a second: their variance
        // grows with the step's length, not with the number of samples.
        p.block<3, 3>(GYRO_BIAS, GYRO_BIAS) += dt * q.block<3, 3>(6, 6);
        p.block<3, 3>(ACC_BIAS, ACC_BIAS) += dt * q.block<3, 3>(9, 9);
        // In the first step after a restart the position rows of g are dt/2 times its velocity
        // rows. Without this extra variance the two would be fully correlated and the covariance
        // could not be factorised in output.
        for (int i = 0; i < 3; ++i) p(i, i) += positionVarianceRate * dt * dt;
    }

    static util::SE3d poseOf(const Eigen::Vector3d &position, const Eigen::Vector4d &q) {
        return util::SE3d::fromTranslationQuaternion(position, util::quaternionFromScalarLast(q));
    }
    util::SE3d startPoseValue() const { return poseOf(startPosition, startOrientation); }
    util::SE3d endPoseValue() const { return poseOf(startPosition + positionOffset, orientation); }

    Eigen::Matrix<double, 9, 1> startSpeedBias = Eigen::Matrix<double, 9, 1>::Zero();
    Eigen::Matrix<double, 9, 1> currentSpeedBias = Eigen::Matrix<double, 9, 1>::Zero();
    Eigen::Vector3d startPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d startOrientation = Eigen::Vector4d(0, 0, 0, 1);
    Eigen::Vector3d positionOffset = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
    // Time integrated since reset, in seconds; the conversions use it as the T in Δp, so it must
    // cover the same steps as positionOffset.
    float deltaTime = 0;
    // The reading the next step starts from.
    std::array<float, 6> lastReading{};
    // Stays true once set, since neither reset nor restart clears it; only a first step without
    // any earlier reading uses its own reading for both ends.
    bool hasLastReading = false;
    solver::NoiseParameters noise;
    Eigen::Matrix<double, 12, 12> q;
    double positionVarianceRate = 0;
    Vector16 x;
    Vector16 x0;
    Matrix16 p;
    Matrix16 phi;
    Eigen::Matrix4d unitRightMatrices[3];
};

} // namespace

ImuPreIntegrator::~ImuPreIntegrator() = default;

std::unique_ptr<ImuPreIntegrator> ImuPreIntegrator::build(const solver::NoiseParameters &noise) {
    return std::make_unique<ImuPreIntegratorEKF>(noise);
}

} // namespace aft
