// The IMU factor term's bias rows against the window's pre-integrator, which
// sits above the terms: both must read the bias random walks alike.

#include "aft/imu/imu_pre_integrator.h"
#include "solver/terms/term_fixtures.h"
#include "util/math/se3.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using namespace term_fixtures;

// The bias rows follow the same per-√s rule as the pre-integrator: for any
// interval and IMU rate, a bias change weighted by the factor has unit
// variance under the covariance the pre-integrator accumulates.
TEST(ImuFactorTerm, BiasWalkWeightsMatchThePreIntegratedVarianceAtAnyIntervalAndRate) {
    const solver::NoiseParameters noise = defaultNoise();
    const Block zero9(9, 0.0), origin(3, 0.0), identity = {0, 0, 0, 1};
    const std::array<float, 6> rest = {0, 0, 0, 0, 0, noise.gravityMagnitude};
    for (double interval : {0.05, 0.25, 1.0, 2.5}) {
        for (int rate : {100, 200, 1000}) {
            const auto integrator = aft::ImuPreIntegrator::build(noise);
            integrator->reset(util::SE3d(), zero9.data());
            const int steps = int(std::lround(interval * rate));
            for (int i = 0; i < steps; ++i) integrator->integrate(interval / steps, rest);
            const Eigen::MatrixXd covariance = integrator->covariance();

            ImuFactorWithNoise factor{ResidualBlock::ImuFactor(), noise};
            factor.factor.deltaTime = float(interval);
            factor.factor.specificForce = {0.0f, 0.0f, noise.gravityMagnitude};
            Block changed = zero9;
            changed[3] = 1e-4; // gyroscope bias x
            changed[6] = 1e-3; // accelerometer bias x
            const Eigen::VectorXd r =
                evaluateAt<double>(factor, {origin, identity, zero9, origin, identity, changed}, 15);
            // Whitened: (r/Δb)² times the bias variance is one.
            const double accUnit = std::pow(r(9) / 1e-3, 2) * covariance(13, 13);
            const double gyroUnit = std::pow(r(12) / 1e-4, 2) * covariance(10, 10);
            EXPECT_NEAR(accUnit, 1.0, 1e-5) << interval << " s at " << rate << " Hz";
            EXPECT_NEAR(gyroUnit, 1.0, 1e-5) << interval << " s at " << rate << " Hz";
        }
    }
}

} // namespace
