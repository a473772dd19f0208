#ifndef ORVANTA_AFT_IMU_IMU_FACTOR_RECORDS_H
#define ORVANTA_AFT_IMU_IMU_FACTOR_RECORDS_H

// The linear and increment forms of an IMU factor between key frames i and j,
// and the conversions that lead from the pre-integrated linear factor to the
// recovered factor the map stores.
//
// Error coordinates of a key-frame state: position, orientation error e (the
// vector part of q_lin* ⊗ q, so q ≈ q_lin ⊗ (e, 1)), velocity, gyroscope bias,
// accelerometer bias. Parameter blocks of the evaluations: p_i (3), q_i (4),
// speed-and-biases i (9), then the same of j; Jacobians are row-major over the
// stored coefficients.

#include "solver/records/problem_adapter.h"
#include "util/math/se3.h"

#include <Eigen/Core>

#include <array>

namespace aft {

// e = c + J0·ξ_i + J1·ξ_j, ξ = (p, e, speed-and-biases) against the stored
// linearisation orientations.
struct LinearImuFactor {
    std::array<double, 4> firstOrientation{0, 0, 0, 1}; // x, y, z, w
    std::array<double, 4> secondOrientation{0, 0, 0, 1};
    Eigen::Matrix<double, 15, 15> j0 = Eigen::Matrix<double, 15, 15>::Zero();
    Eigen::Matrix<double, 15, 15> j1 = Eigen::Matrix<double, 15, 15>::Zero();
    Eigen::Matrix<double, 15, 1> c = Eigen::Matrix<double, 15, 1>::Zero();

    bool evaluate(const double *const *parameters, double *residuals, double *const *jacobians) const;
};

// e = M·w + r with w = (e_i, bg_i, ba_i, e_j, bg_j, ba_j, Δp, Δv), where
// Δp = p_j - p_i - T·v_i and Δv = v_j - v_i: the same information over
// translation-invariant increments.
struct IncrementImuFactor {
    std::array<double, 4> firstOrientation{0, 0, 0, 1};
    std::array<double, 4> secondOrientation{0, 0, 0, 1};
    Eigen::Matrix<double, 15, 24> m = Eigen::Matrix<double, 15, 24>::Zero();
    Eigen::Matrix<double, 15, 1> r = Eigen::Matrix<double, 15, 1>::Zero();
    float deltaTime = 0;

    bool evaluate(const double *const *parameters, double *residuals, double *const *jacobians) const;
};

// What a conversion reads; nothing is owned. `offset` is the residual the
// new record has at the given states.
template <class Source>
struct ImuFactorConversionInput {
    const Source &factor;
    const util::SE3d &poseI;
    const util::SE3d &poseJ;
    const double *speedBiasI;
    const double *speedBiasJ;
    float deltaTime;
    const double *offset;
};

// Re-expresses the linear factor over the increments (its c is not read; the
// offset takes its place). Position and velocity columns become the
// least-squares fit of the four blocks by the two increments.
void fillImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input, IncrementImuFactor &out);
// The record's orientations must be those of the input poses.
void buildRecoveredImuFactor(const ImuFactorConversionInput<IncrementImuFactor> &input,
                             solver::NonLinearRecoveredImuFactor &out);
// Both conversions in turn.
void makeRecoveredImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                            solver::NonLinearRecoveredImuFactor &out);

// B = (u, g_b × u), two unit vectors orthogonal to the body-frame down
// direction g_b; u = g_b × (the axis of g_b's smallest component).
Eigen::Matrix<double, 3, 2> gravityBasis(const Eigen::Vector3d &down);

} // namespace aft

#endif
