// SLAM noise record: how each of its fifteen values follows the pixel noise
// (the noise scale), and the exact shape of its two prior matrices.

#include "solver/records/noise_parameters.h"

#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the scaling table: a reader for the field, its name for failure messages and the
// expected ratio after the change.
struct NoiseField {
    std::string name;
    std::function<float(const solver::NoiseParameters &)> value;
    // How the field changes when the pixel noise doubles.
    double factor;
};

// Weights are inverse to the noise and halve (0.5), deviations are proportional to it and double
// (2.0), and values independent of it stay put (1.0). A field missing from this list would go
// unchecked.
std::vector<NoiseField> noiseFields() {
    using N = solver::NoiseParameters;
    return {
        {"slamNoiseFactor", [](const N &n) { return n.slamNoiseFactor; }, 1.0},
        {"slamPixelNoise", [](const N &n) { return n.slamPixelNoise; }, 2.0},
        {"gravityMagnitude", [](const N &n) { return n.gravityMagnitude; }, 1.0},
        {"imuPositionWeight", [](const N &n) { return n.imuPositionWeight; }, 0.5},
        {"imuAccelerationWeight", [](const N &n) { return n.imuAccelerationWeight; }, 0.5},
        {"imuRotationWeight", [](const N &n) { return n.imuRotationWeight; }, 0.5},
        {"accBiasDeviation", [](const N &n) { return n.accBiasDeviation; }, 2.0},
        {"gyroBiasDeviation", [](const N &n) { return n.gyroBiasDeviation; }, 2.0},
        {"velocityPriorWeight", [](const N &n) { return n.velocityPriorWeight; }, 0.5},
        {"accBiasPriorWeight", [](const N &n) { return n.accBiasPriorWeight; }, 0.5},
        {"gyroBiasPriorWeight", [](const N &n) { return n.gyroBiasPriorWeight; }, 0.5},
        {"gaugeFixWeight", [](const N &n) { return n.gaugeFixWeight; }, 0.5},
        {"orientationWeight", [](const N &n) { return n.orientationWeight; }, 0.5},
        {"inverseTolerance", [](const N &n) { return n.inverseTolerance; }, 1.0},
        {"zeroVelocityWeight", [](const N &n) { return n.zeroVelocityWeight; }, 0.5},
    };
}

// Builds the record before and after changing a single parameter, so any difference between the
// two comes from the pixel noise alone.
TEST(NoiseParameters, DoublingThePixelNoiseScalesEveryFieldByItsRole) {
    odometry::Parameters parameters;
    const solver::NoiseParameters before(parameters);
    parameters.slam.noisePixelSigma *= 2.0f;
    const solver::NoiseParameters after(parameters);
    for (const NoiseField &field : noiseFields()) {
        const double expected = double(field.value(before)) * field.factor;
        // The tolerance is relative because the fields differ by many orders of magnitude, from
        // about 0.14 to 9e6 with the defaults; a fixed one would be too loose for some or too
        // tight for others.
        EXPECT_NEAR(field.value(after), expected, 1e-5 * std::abs(expected)) << field.name;
    }
}

// Pins absolute values, which the ratio test above can't do: a wrong constant factor would cancel
// out there.
TEST(NoiseParameters, NoiseScaleIsThePixelNoiseOverTheReferenceNoise) {
    // With the defaults s = 109.91376: 1 / (s x 0.003) and 0.5 / (s x 0.0316227766).
    const solver::NoiseParameters n{odometry::Parameters()};
    // 109.91376 x 0.003 = 0.329741, and its inverse is 3.03268.
    EXPECT_NEAR(n.imuAccelerationWeight, 3.03268f, 3.03268f * 1e-5f);
    EXPECT_NEAR(n.orientationWeight, 0.143853f, 0.143853f * 1e-5f);
    // A thousand times the orientation weight, with the same dependence on s.
    EXPECT_NEAR(n.gaugeFixWeight, 143.853f, 143.853f * 1e-5f);
    // Equals 1e9 / 109.91376.
    EXPECT_NEAR(n.zeroVelocityWeight, 9.09804e+06f, 9.09804e+06f * 1e-5f);
}

TEST(NoiseParameters, PriorMatricesAreDiagonalWithExactZeros) {
    const solver::NoiseParameters n{odometry::Parameters()};
    struct Case {
        std::string name;
        Eigen::Matrix<float, 9, 9> matrix;
        std::vector<float> diagonal;
    };
    // Short names so that the expected diagonals below can be read as patterns.
    const float v = n.velocityPriorWeight, g = n.gyroBiasPriorWeight, a = n.accBiasPriorWeight,
                z = n.zeroVelocityWeight;
    // The diagonal order is velocity, gyro bias, accelerometer bias, three entries each. In the
    // velocity-only matrix the last six are zero, so that prior puts no constraint on the biases.
    const std::vector<Case> cases = {
        {"speed and bias", n.speedBiasPriorSqrtInformation(), {v, v, v, g, g, g, a, a, a}},
        {"velocity only", n.velocityPriorSqrtInformation(), {z, z, z, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        for (int r = 0; r < 9; ++r) {
            for (int col = 0; col < 9; ++col) {
                const float expected = r == col ? c.diagonal[std::size_t(r)] : 0.0f;
                // Exact comparison is intended: the diagonal must carry the field's value
                // unchanged and everything else must be zero, not merely small.
                EXPECT_EQ(c.matrix(r, col), expected) << c.name << " (" << r << ", " << col << ")";
            }
        }
    }
}

} // namespace
