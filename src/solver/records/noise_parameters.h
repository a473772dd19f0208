#ifndef ORVANTA_SOLVER_RECORDS_NOISE_PARAMETERS_H
#define ORVANTA_SOLVER_RECORDS_NOISE_PARAMETERS_H

// Weights and noise values of the inertial and prior terms of SLAM
// optimisation, computed once from the parameters and copied into each
// problem. Every value is scaled by one noise scale: the SLAM pixel noise
// over a reference noise of the core.

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace solver {

struct NoiseParameters {
    float slamNoiseFactor = 1.5f; // also the Huber threshold of the reprojection terms
    float slamPixelNoise = 0.01f;
    float gravityMagnitude = 0;
    float imuPositionWeight = 0;
    float imuAccelerationWeight = 0;
    float imuRotationWeight = 0;
    // Bias random walks per square root of a second (scaled like the rest).
    float accBiasDeviation = 0;
    float gyroBiasDeviation = 0;
    float velocityPriorWeight = 0;
    float accBiasPriorWeight = 0;
    float gyroBiasPriorWeight = 0;
    float gaugeFixWeight = 0;
    float orientationWeight = 0;
    float inverseTolerance = 0;
    float zeroVelocityWeight = 0;

    explicit NoiseParameters(const odometry::Parameters &parameters);

    // Mean of the prior on one speed-and-bias block: zero.
    Eigen::Matrix<float, 9, 1> speedBiasPriorMean() const;
    // Diagonal: velocity, gyroscope-bias and accelerometer-bias weights.
    Eigen::Matrix<float, 9, 9> speedBiasPriorSqrtInformation() const;
    // Holds the velocity at zero and nothing else.
    Eigen::Matrix<float, 9, 9> velocityPriorSqrtInformation() const;
};

} // namespace solver

#endif
