// Monte-Carlo consistency: a filter fed a simulated noisy IMU and periodic
// position fixes must converge from a wrong initial velocity, and its
// covariance must match its actual errors (normalised estimation error
// squared near the number of dimensions). Mistakes in a Jacobian, a noise
// scale or a gain show up here as a NEES far from that number.

#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "util/math/quaternion.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <random>

namespace {

constexpr double DT = 0.05;
// Ends just before a fix, so that the errors carry nine predictions.
constexpr int STEPS = 99; // 5 s
constexpr int FIX_INTERVAL = 10; // position fix every 0.5 s
constexpr double FIX_STD = 0.02; // m
constexpr double ACC_STD = 0.3; // per sample, m/s²
constexpr double GYRO_STD = 0.01; // per sample, rad/s
constexpr double ACC_BIAS_STD = 0.01;
constexpr double GYRO_BIAS_STD = 0.001;
constexpr double POSITION_STD = 0.1;
constexpr double VELOCITY_STD = 1.0;
constexpr double TILT_STD = 0.0316227766; // the filter's initial orientation deviation
constexpr int RUNS = 100;

struct Truth {
    Eigen::Vector3d position, velocity;
    Eigen::Vector4d orientation; // world to IMU, w x y z
    Eigen::Vector3d gyroBias, accBias;
};

Eigen::Vector3d worldAcceleration(double t) {
    return Eigen::Vector3d(0.5 * std::cos(t), 0.5 * std::sin(0.7 * t), 0.1 * std::sin(t));
}

Eigen::Vector3d angularRate(double t) { return Eigen::Vector3d(0.2 * std::sin(t), 0.1 * std::cos(t), 0.3); }

odometry::Parameters simulationParameters() {
    odometry::Parameters p = filter_test::parametersWith(filter_test::LAYOUTS[0], 0);
    p.core.accNoiseStd = ACC_STD;
    p.core.gyroNoiseStd = GYRO_STD;
    p.core.accBiasRandomWalk = 0;
    p.core.gyroBiasRandomWalk = 0;
    // These two hold deviations.
    p.core.initialAccBiasVariance = ACC_BIAS_STD;
    p.core.initialGyroBiasVariance = GYRO_BIAS_STD;
    p.core.initialPositionVariance = POSITION_STD;
    p.core.slamPriorStd = TILT_STD;
    return p;
}

struct RunResult {
    double nees;
    double velocityError;
};

RunResult simulate(const odometry::Parameters &p, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    const auto noise3 = [&](double std) -> Eigen::Vector3d {
        return Eigen::Vector3d(normal(random), normal(random), normal(random)) * std;
    };

    // The estimate starts at the origin, level, at rest; the truth is drawn
    // around it from the filter's own prior.
    Truth truth;
    truth.position = noise3(POSITION_STD);
    truth.velocity = noise3(VELOCITY_STD);
    const Eigen::Vector3d tilt = noise3(TILT_STD);
    truth.orientation = Eigen::Vector4d(1, tilt.x(), tilt.y(), 1e-3 * tilt.z()).normalized();
    truth.gyroBias = noise3(GYRO_BIAS_STD);
    truth.accBias = noise3(ACC_BIAS_STD);

    const auto filter = odometry::EKF::build(p);
    filter->processImu(0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, G));
    filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero(), false,
                            VELOCITY_STD);

    const Eigen::Vector3d gravity(0, 0, -G);
    for (int k = 1; k <= STEPS; ++k) {
        const double t = k * DT;
        const Eigen::Vector3d rate = angularRate(t);
        const Eigen::Vector4d next = (util::propagateQuaternion(rate, DT) * truth.orientation).normalized();
        const Eigen::Vector3d specificForce = util::quaternionToRotationMatrix(next) * (worldAcceleration(t) - gravity);
        truth.position += truth.velocity * DT;
        truth.velocity += worldAcceleration(t) * DT;
        truth.orientation = next;

        filter->processImu(t, rate + truth.gyroBias + noise3(GYRO_STD),
                           specificForce + truth.accBias + noise3(ACC_STD));
        filter->normalizeQuaternions(true);
        if (k % FIX_INTERVAL == 0)
            filter->isotropicPositionUpdate(truth.position + noise3(FIX_STD), FIX_STD * FIX_STD, -1);
    }

    Eigen::Matrix<double, 6, 1> error;
    error << truth.position - filter->position(), truth.velocity - filter->velocity();
    const double s = p.core.covarianceScale * p.core.covarianceScale;
    const Eigen::Matrix<double, 6, 6> covariance = filter->covarianceRef().topLeftCorner<6, 6>() / s;
    return {error.dot(covariance.ldlt().solve(error)), (truth.velocity - filter->velocity()).norm()};
}

TEST(FilterConsistency, ConvergesFromAWrongVelocityWithConsistentCovariance) {
    const odometry::Parameters p = simulationParameters();
    double neesSum = 0;
    double squaredVelocityError = 0;
    for (int run = 0; run < RUNS; ++run) {
        const RunResult result = simulate(p, 1000 + run);
        neesSum += result.nees;
        squaredVelocityError += result.velocityError * result.velocityError;
    }
    // A consistent filter gives a chi-squared sum of 600 degrees of freedom
    // (standard deviation 35): its mean per run lies within about [5, 7].
    const double meanNees = neesSum / RUNS;
    EXPECT_GT(meanNees, 4.8);
    EXPECT_LT(meanNees, 7.2);
    // From an initial error of about 1.7 m/s; the noise keeps it above 0.1.
    EXPECT_LT(std::sqrt(squaredVelocityError / RUNS), 0.25);
}

} // namespace
