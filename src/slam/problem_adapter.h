#ifndef ORVANTA_SLAM_PROBLEM_ADAPTER_H
#define ORVANTA_SLAM_PROBLEM_ADAPTER_H

// The residual-block records of SLAM optimisation problems. Each record holds
// its measurement and weights first, then the addresses of its parameter
// blocks (blocks are named by the address of their double values).
//
// Conventions of every term: parameter values are doubles; residuals and
// Jacobians are float or double (the T of evaluate); `jacobians` is null or
// holds one pointer per block, each null or a row-major (rows = residuals)
// output; a quaternion block's Jacobian has the four columns x, y, z, w of the
// stored coefficients, and only its product with the tangent basis
// (q ⊗ Exp(2δ)) is meaningful. Terms check nothing and return true. Their
// definitions live with the optimiser code (src/aft).

#include "slam/noise_parameters.h"

#include <array>
#include <cstdint>

namespace aft {

// An IMU factor recovered from pre-integration or merging: a 15-row residual,
// affine in 23 quantities of two key-frame states, r = M·h + c. Blocks: p1 (3),
// q1 (4), speed-and-biases 1 (9), then the same of key frame 2.
struct NonLinearRecoveredImuFactor {
    std::array<double, 4> relativeRotation{0, 0, 0, 1}; // q1* ⊗ q2 at linearisation
    std::array<double, 6> gravityBasis{}; // b1, then b2
    std::array<double, 15 * 23> weightedJacobian{}; // column-major
    std::array<double, 15> offset{};
    float deltaTime = 0;

    template <class T>
    bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
};

} // namespace aft

namespace slam {

class ProblemAdapter {
public:
    virtual ~ProblemAdapter() = default;

    struct ResidualBlock {
        // Tag 0: a map point seen by one camera, in normalised image
        // coordinates. Blocks: key-frame position, orientation, map point,
        // camera translation, camera orientation (body to camera).
        struct ReprojectionError {
            std::array<float, 2> measurement{};
            std::array<float, 4> weight{1, 0, 0, 1}; // 2×2, column-major
            float timeOffset = 0;
            const double *motion = nullptr; // angular rate, then linear rate; may be null
            std::array<double *, 5> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 1: an observation with measured depth. Blocks: key-frame
        // position, orientation, map point.
        struct ReprojectionErrorWithDepth {
            std::array<float, 9> observationRotation{1, 0, 0, 0, 1, 0, 0, 0, 1}; // observed ray onto (0, 0, 1)
            float measuredInverseDepth = 0;
            std::array<float, 9> sqrtInformation{1, 0, 0, 0, 1, 0, 0, 0, 1};
            std::array<double, 3> bodyToCameraTranslation{};
            std::array<double, 4> bodyToCameraRotation{0, 0, 0, 1};
            std::array<double *, 3> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 4: pose 1 measured in the frame of pose 2. Blocks: p1, q1, p2, q2.
        struct PoseGraphConstraint {
            std::array<double, 3> relativeTranslation{};
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{}; // 6×6, column-major
            std::array<double *, 4> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 5: a pose-graph constraint scaled by a switch weight w (fifth
        // block); a seventh residual (1 - w)·c pulls w to 1.
        struct RobustPoseGraphConstraint {
            std::array<double, 3> relativeTranslation{};
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{};
            float switchPriorWeight = 0;
            std::array<double *, 5> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 6: linear prior on one 3-value block.
        struct PositionPrior {
            std::array<double, 3> position{};
            std::array<float, 9> sqrtInformation{};
            std::array<double *, 1> parameterBlocks{};
        };

        // Tag 7: linear prior on the four coefficients of an orientation.
        struct OrientationPrior {
            std::array<double, 4> orientation{0, 0, 0, 1};
            std::array<float, 16> sqrtInformation{};
            std::array<double *, 1> parameterBlocks{};
        };

        // Tag 8: prior on a position and an orientation. Blocks: p, q.
        struct PosePrior {
            std::array<double, 3> position{};
            std::array<double, 4> orientation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{}; // rows/columns 0-2 position, 3-5 orientation
            std::array<double *, 2> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 9: measured world position of a point at `pointOffset` in the
        // pose's frame. Blocks: p, q.
        struct AbsolutePositionPrior {
            std::array<double, 3> position{};
            std::array<float, 3> pointOffset{};
            std::array<float, 9> sqrtInformation{};
            std::array<double *, 2> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 10: one inertial reading taken as constant between two key
        // frames, weighted by the problem's noise parameters. Blocks: p1, q1,
        // speed-and-biases 1, p2, q2, speed-and-biases 2.
        struct ImuFactor {
            float deltaTime = 0;
            std::array<float, 3> angularRate{};
            std::array<float, 3> specificForce{};
            std::array<double *, 6> parameterBlocks{};

            template <class T>
            bool evaluate(const NoiseParameters &noise, const double *const *parameters, T *residuals,
                          T *const *jacobians) const;
        };

        // Tag 12: 26-row residual affine in 26 quantities of two key-frame
        // states, r = M·h + c. Blocks as the IMU factor.
        struct VioFactor {
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<double, 6> gravityBasis{};
            std::array<double, 26 * 26> sqrtInformation{}; // column-major
            std::array<double, 26> offset{};
            std::array<double *, 6> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 13: prior on a speed-and-bias block from the noise parameters;
        // non-zero `velocityOnly` holds the velocity alone.
        struct SpeedBiasPrior {
            std::int32_t velocityOnly = 0;
            std::array<double *, 1> parameterBlocks{};
        };

        // Tag 14: keeps the tilt of an orientation: `direction` seen from the
        // body, projected on the two basis vectors.
        struct GravityPrior {
            std::array<float, 6> gravityBasis{};
            std::array<float, 3> direction{0, 0, 1};
            std::array<float, 4> sqrtInformation{1, 0, 0, 1};
            std::array<double *, 1> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Tag 16: fixes the free rotation of a problem at one orientation.
        struct GaugeFixConstraint {
            std::array<float, 4> referenceOrientation{0, 0, 0, 1};
            std::array<double *, 1> parameterBlocks{};
        };
    };
};

} // namespace slam

#endif
