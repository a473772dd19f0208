/*
 * Turns the core and SLAM settings into single-precision weights and deviations, then builds prior
 * matrices from them. The constructor derives one scale s from the pixel noise; doubling s halves
 * the inertial and prior weights and doubles the bias deviations, while gravity, the Huber
 * threshold and the inverse tolerance do not depend on it. The matrix methods only read the stored
 * weights.
 */
#include "solver/records/noise_parameters.h"

#include "parameters/parameters.h"

#include <algorithm>

namespace solver {

namespace {
// Ratio of the core's reference noise to the SLAM pixel-noise unit.
constexpr double REFERENCE_NOISE_UNIT = 0.0021835300140082836;
} // namespace

NoiseParameters::NoiseParameters(const odometry::Parameters &parameters) {
    const auto &core = parameters.core;
    const auto &slamBlock = parameters.slam;
    slamNoiseFactor = slamBlock.huberThreshold;
    // Must be assigned before s, which is computed from this member.
    slamPixelNoise = slamBlock.noisePixelSigma;
    // The scale is kept in single precision, then widened for every use.
    const double s = float(double(slamPixelNoise) / (core.visualUpdateBatchNoisePixels * REFERENCE_NOISE_UNIT));
    gravityMagnitude = float(core.gravity);
    // The smaller deviation sets the weight: with s = 1 and deviations 0.01 and 0.002 it is 10000
    // / 0.002 = 5000000.
    imuPositionWeight = float(10000.0 / double(float(s * std::min(core.accNoiseStd, core.gyroNoiseStd))));
    imuAccelerationWeight = float(1.0 / (s * core.accNoiseStd));
    imuRotationWeight = float(1.0 / (s * core.gyroNoiseStd));
    accBiasDeviation = float(s * core.accBiasRandomWalk);
    gyroBiasDeviation = float(s * core.gyroBiasRandomWalk);
    velocityPriorWeight = float(1.0 / (s * core.initialVelocityVariance));
    // The extra 1000 makes this weight a thousandth of the gyroscope's at equal variances.
    accBiasPriorWeight = float(1.0 / (s * core.initialAccBiasVariance * 1000.0));
    gyroBiasPriorWeight = float(1.0 / (s * core.initialGyroBiasVariance));
    orientationWeight = float(0.5 / (s * core.slamPriorStd));
    // Reads orientationWeight, so it has to follow that assignment.
    gaugeFixWeight = orientationWeight / slamBlock.noiseScaledSigma;
    inverseTolerance = float(1.0 / double(slamBlock.noiseWeightSigma));
    zeroVelocityWeight = float(1.0 / (s * core.visualStationarityVelocityStd));
}

Eigen::Matrix<float, 9, 1> NoiseParameters::speedBiasPriorMean() const { return Eigen::Matrix<float, 9, 1>::Zero(); }

Eigen::Matrix<float, 9, 9> NoiseParameters::speedBiasPriorSqrtInformation() const {
    Eigen::Matrix<float, 9, 1> diagonal;
    // This order must match the speed-and-bias block's layout, not the order in which the fields
    // are declared.
    diagonal << Eigen::Vector3f::Constant(velocityPriorWeight), Eigen::Vector3f::Constant(gyroBiasPriorWeight),
        Eigen::Vector3f::Constant(accBiasPriorWeight);
    return diagonal.asDiagonal();
}

Eigen::Matrix<float, 9, 9> NoiseParameters::velocityPriorSqrtInformation() const {
    Eigen::Matrix<float, 9, 9> m = Eigen::Matrix<float, 9, 9>::Zero();
    // Rows 3 to 8 stay zero, so the biases add no cost and the matrix has no inverse.
    m.diagonal().head<3>().setConstant(zeroVelocityWeight);
    return m;
}

} // namespace solver
