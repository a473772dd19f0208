#ifndef ORVANTA_AFT_IMU_IMU_PRE_INTEGRATOR_H
#define ORVANTA_AFT_IMU_IMU_PRE_INTEGRATOR_H

// Integrates the IMU samples between two key frames into one relative-motion
// factor with its uncertainty: the state (position offset from the start,
// orientation x, y, z, w, velocity, gyroscope bias, accelerometer bias; 16
// values) is propagated sample by sample with its covariance P and the
// accumulated transition Φ, and at the end P and Φ become a whitened linear
// factor between the start and end states.

#include "aft/imu/imu_factor_records.h"
#include "solver/records/noise_parameters.h"
#include "util/math/se3.h"

#include <Eigen/Core>

#include <array>
#include <memory>

namespace aft {

class ImuPreIntegrator {
public:
    // Copies the weights; reset must come before any other call.
    static std::unique_ptr<ImuPreIntegrator> build(const solver::NoiseParameters &noise);

    virtual ~ImuPreIntegrator();
    // Starts a new interval at this state (speed-and-biases: 9 values).
    virtual void reset(const util::SE3d &pose, const double *speedBias) = 0;
    // One sample: angular velocity (rad/s), then specific force (m/s²), read
    // at the end of a step of dt; the step starts from the last reading
    // integrated or set, kept across resets (the first step of all from its
    // own reading). A time step that is not positive is skipped.
    virtual void integrate(double dt, const std::array<float, 6> &reading) = 0;
    // The reading at the start of the next step.
    virtual void setLastReading(const std::array<float, 6> &reading) = 0;
    virtual void currentState(util::SE3d &pose, double *speedBias) const = 0;
    virtual Eigen::MatrixXd covariance() const = 0;
    virtual Eigen::VectorXd stateVector() const = 0;
    virtual void writeRecoveredImuFactor(solver::NonLinearRecoveredImuFactor &out) const = 0;
    virtual void writeImuFactor(IncrementImuFactor &out) const = 0;
    // The whitened linear factor J0·ξ_start + J1·ξ_end + c, zero at the
    // pre-integrated states and of unit covariance. Needs a positive-definite
    // covariance, which holds once hasData is true.
    virtual void output(LinearImuFactor &out) const = 0;
    // True once the position covariance has grown beyond 1e-12.
    virtual bool hasData() const = 0;
};

class ImuPreIntegratorBase : public ImuPreIntegrator {
public:
    // Restarts the accumulation (P = 0, Φ = I) from the current state.
    virtual void restart() = 0;
    // Φ, the product of the step transitions since the last restart.
    virtual const Eigen::Matrix<double, 16, 16> &transition() const = 0;
    // x as it was at the last restart.
    virtual const Eigen::Matrix<double, 16, 1> &restartState() const = 0;
};

} // namespace aft

#endif
