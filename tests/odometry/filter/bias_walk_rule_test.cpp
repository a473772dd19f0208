// One rule for the IMU bias random walks: per square root of a second, in
// the filter and in the sliding-window pre-integration alike, whatever the
// IMU rate.

#include "aft/imu/imu_pre_integrator.h"
#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"
#include "solver/records/noise_parameters.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

constexpr double ACC_WALK = 1e-3; // m/s³/√Hz
constexpr double GYRO_WALK = 1e-4; // rad/s²/√Hz

odometry::Parameters walkParameters() {
    odometry::Parameters p;
    p.core.accBiasRandomWalk = ACC_WALK;
    p.core.gyroBiasRandomWalk = GYRO_WALK;
    p.core.gyroBiasDecayRate = 0;
    p.core.accBiasDecayRate = 0;
    return p;
}

struct Growth {
    double acc, gyro; // bias variance gained in one second, unscaled
};

// The filter at rest for one second of samples at `rate`.
Growth filterGrowth(double rate) {
    const odometry::Parameters p = walkParameters();
    auto ekf = odometry::EKF::build(p);
    const double scale = p.core.covarianceScale * p.core.covarianceScale;
    const Eigen::Vector3d gyro = Eigen::Vector3d::Zero(), acc(0, 0, p.core.gravity);
    ekf->processImu(0.0, gyro, acc);
    const Eigen::Vector3d acc0 = ekf->biasAccelerometerAdditiveVariance();
    const Eigen::Vector3d gyro0 = ekf->biasGyroscopeAdditiveVariance();
    const int steps = static_cast<int>(std::lround(rate));
    for (int k = 1; k <= steps; ++k) ekf->processImu(k / rate, gyro, acc);
    return {(ekf->biasAccelerometerAdditiveVariance() - acc0).x() / scale,
            (ekf->biasGyroscopeAdditiveVariance() - gyro0).x() / scale};
}

// The pre-integrator over one second of samples at `rate`.
Growth solverGrowth(double rate) {
    const odometry::Parameters p = walkParameters();
    const solver::NoiseParameters noise(p);
    // Every weight of the record carries one noise scale; the accelerometer
    // weight is 1 / (scale × noise).
    const double scale = 1.0 / (double(noise.imuAccelerationWeight) * p.core.accNoiseStd);
    auto integrator = aft::ImuPreIntegrator::build(noise);
    const double speedBias[9] = {};
    integrator->reset(util::SE3d(), speedBias);
    const std::array<float, 6> reading = {0, 0, 0, 0, 0, float(p.core.gravity)};
    const int steps = static_cast<int>(std::lround(rate));
    for (int k = 0; k < steps; ++k) integrator->integrate(1.0 / rate, reading);
    const Eigen::MatrixXd covariance = integrator->covariance();
    // State: position 0-2, orientation 3-6, velocity 7-9, gyroscope bias
    // 10-12, accelerometer bias 13-15.
    return {covariance(13, 13) / (scale * scale), covariance(10, 10) / (scale * scale)};
}

TEST(BiasWalkRule, FilterAndSolverGrowTheBiasVarianceBySquaredWalkPerSecondAtAnyRate) {
    for (double rate : {100.0, 200.0, 1000.0}) {
        const Growth filter = filterGrowth(rate);
        const Growth solver = solverGrowth(rate);
        EXPECT_NEAR(filter.acc, ACC_WALK * ACC_WALK, 1e-9 * ACC_WALK * ACC_WALK) << rate;
        EXPECT_NEAR(filter.gyro, GYRO_WALK * GYRO_WALK, 1e-9 * GYRO_WALK * GYRO_WALK) << rate;
        // The solver's record is in single precision.
        EXPECT_NEAR(solver.acc, ACC_WALK * ACC_WALK, 1e-5 * ACC_WALK * ACC_WALK) << rate;
        EXPECT_NEAR(solver.gyro, GYRO_WALK * GYRO_WALK, 1e-5 * GYRO_WALK * GYRO_WALK) << rate;
    }
}

} // namespace
