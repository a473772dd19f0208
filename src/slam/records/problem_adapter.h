#ifndef ORVANTA_SLAM_RECORDS_PROBLEM_ADAPTER_H
#define ORVANTA_SLAM_RECORDS_PROBLEM_ADAPTER_H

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
//
// Every record with a term states its shape once: TAG (its key in the own
// solver's store), RESIDUALS (rows) and BLOCK_SIZES (values per parameter
// block, in block order). A new type is its record here, its add operation
// and its line in ORVANTA_RESIDUAL_BLOCK_TERMS at the end of this file; the
// own solver stores, dispatches and adds it from that line, and its term's
// file in src/aft/terms gives its evaluation.

#include "slam/records/noise_parameters.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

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

// A dense Gaussian prior over a list of parameter blocks, indexed by their
// tangent coordinates (matrix, vector) and ambient values (linearisation
// point), blocks in list order.
struct MarginalPrior {
    // 0: information form, H and b (b is minus the gradient);
    // 1: square-root form, upper-triangular U and the residual r0.
    std::int32_t form = 0;
    Eigen::MatrixXd matrix;
    Eigen::VectorXd vector;
    Eigen::VectorXd linearizationPoint;

    // A finalised prior is kept in square-root form.
    bool valid() const { return form == 1; }
};

class ProblemAdapter {
public:
    // Registration records. Every address points to caller-owned doubles that
    // stay in place until the next clear or the adapter's destruction.
    struct SpeedBiasBlock {
        double *values = nullptr;
        bool constant = false;
    };
    struct PointBlock {
        double *values = nullptr;
        bool constant = false;
    };
    struct PoseBlock {
        double *position = nullptr;
        double *orientation = nullptr; // x, y, z, w
        bool positionConstant = false;
        bool orientationConstant = false;
    };
    struct CameraBlock {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        std::int32_t intrinsicsCount = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        bool skipIntrinsics = false;
    };

    // Identifies a residual block until the problem is cleared.
    using ResidualHandle = std::uint64_t;

    // Projects a normalised image point with intrinsics; Jacobians (may be
    // null) are column-major. False when the point cannot be projected.
    using ProjectionFunction = std::function<bool(const Eigen::Vector2d &point, const double *intrinsics, double *pixel,
                                                  double *pointJacobian, double *intrinsicsJacobian)>;

    struct ResidualBlock {
        // Camera-frame rates that move a point over a time shift.
        struct CameraMotion {
            std::array<double, 3> rotationRate{};
            std::array<double, 3> velocity{};
        };

        // Prior pulling the first `leading` values of one block to 1, the
        // rest to 0 (Ceres problems only).
        struct ScaledPrior {
            float weight = 0;
            std::int32_t size = 0;
            std::int32_t leading = 0;
            double *parameterBlock = nullptr;
        };

        // Reprojection with measured depth through variable intrinsics
        // (Ceres problems only).
        struct VariableIntrinsicsReprojectionErrorWithDepth {
            std::array<float, 3> measurement{};
            std::array<float, 9> sqrtInformation{};
            std::array<double, 3> cameraTranslation{};
            std::array<double, 4> cameraRotation{0, 0, 0, 1};
            std::int32_t intrinsicsCount = 0;
            const ProjectionFunction *projection = nullptr;
            float timeShift = 0;
            const CameraMotion *motion = nullptr;
            std::array<double *, 4> parameterBlocks{};
        };

        // Reprojection through a variable camera (Ceres problems only).
        struct VariableCameraReprojectionError {
            std::array<float, 2> measurement{};
            std::array<float, 4> sqrtInformation{1, 0, 0, 1};
            float timeShift = 0;
            const CameraMotion *motion = nullptr;
            std::int32_t intrinsicsCount = 0;
            const ProjectionFunction *projection = nullptr;
            std::array<double *, 6> parameterBlocks{};
        };

        // A map point seen by one camera, in normalised image
        // coordinates. Blocks: key-frame position, orientation, map point,
        // camera translation, camera orientation (body to camera).
        struct ReprojectionError {
            static constexpr std::int32_t TAG = 0;
            static constexpr int RESIDUALS = 2;
            static constexpr std::array<int, 5> BLOCK_SIZES{3, 4, 3, 3, 4};
            std::array<float, 2> measurement{};
            std::array<float, 4> weight{1, 0, 0, 1}; // 2×2, column-major
            float timeOffset = 0;
            const double *motion = nullptr; // angular rate, then linear rate; may be null
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // An observation with measured depth. Blocks: key-frame
        // position, orientation, map point.
        struct ReprojectionErrorWithDepth {
            static constexpr std::int32_t TAG = 1;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 3> BLOCK_SIZES{3, 4, 3};
            std::array<float, 9> observationRotation{1, 0, 0, 0, 1, 0, 0, 0, 1}; // observed ray onto (0, 0, 1)
            float measuredInverseDepth = 0;
            std::array<float, 9> sqrtInformation{1, 0, 0, 0, 1, 0, 0, 0, 1};
            std::array<double, 3> bodyToCameraTranslation{};
            std::array<double, 4> bodyToCameraRotation{0, 0, 0, 1};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Pose 1 measured in the frame of pose 2. Blocks: p1, q1, p2, q2.
        struct PoseGraphConstraint {
            static constexpr std::int32_t TAG = 4;
            static constexpr int RESIDUALS = 6;
            static constexpr std::array<int, 4> BLOCK_SIZES{3, 4, 3, 4};
            std::array<double, 3> relativeTranslation{};
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{}; // 6×6, column-major
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // A pose-graph constraint scaled by a switch weight w (fifth
        // block); a seventh residual (1 - w)·c pulls w to 1.
        struct RobustPoseGraphConstraint {
            static constexpr std::int32_t TAG = 5;
            static constexpr int RESIDUALS = 7;
            static constexpr std::array<int, 5> BLOCK_SIZES{3, 4, 3, 4, 1};
            std::array<double, 3> relativeTranslation{};
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{};
            float switchPriorWeight = 0;
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Linear prior on one 3-value block.
        struct PositionPrior {
            static constexpr std::int32_t TAG = 6;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 1> BLOCK_SIZES{3};
            std::array<double, 3> position{};
            std::array<float, 9> sqrtInformation{};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Linear prior on the four coefficients of an orientation.
        struct OrientationPrior {
            static constexpr std::int32_t TAG = 7;
            static constexpr int RESIDUALS = 4;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            std::array<double, 4> orientation{0, 0, 0, 1};
            std::array<float, 16> sqrtInformation{};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Prior on a position and an orientation. Blocks: p, q.
        struct PosePrior {
            static constexpr std::int32_t TAG = 8;
            static constexpr int RESIDUALS = 6;
            static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};
            std::array<double, 3> position{};
            std::array<double, 4> orientation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{}; // rows/columns 0-2 position, 3-5 orientation
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Measured world position of a point at `pointOffset` in the
        // pose's frame. Blocks: p, q.
        struct AbsolutePositionPrior {
            static constexpr std::int32_t TAG = 9;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};
            std::array<double, 3> position{};
            std::array<float, 3> pointOffset{};
            std::array<float, 9> sqrtInformation{};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // One inertial reading taken as constant between two key
        // frames, weighted by the problem's noise parameters. Blocks: p1, q1,
        // speed-and-biases 1, p2, q2, speed-and-biases 2.
        struct ImuFactor {
            static constexpr std::int32_t TAG = 10;
            static constexpr int RESIDUALS = 15;
            static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};
            float deltaTime = 0;
            std::array<float, 3> angularRate{};
            std::array<float, 3> specificForce{};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const NoiseParameters &noise, const double *const *parameters, T *residuals,
                          T *const *jacobians) const;
        };

        // 26-row residual affine in 26 quantities of two key-frame
        // states, r = M·h + c. Blocks as the IMU factor.
        struct VioFactor {
            static constexpr std::int32_t TAG = 12;
            static constexpr int RESIDUALS = 26;
            static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<double, 6> gravityBasis{};
            std::array<double, 26 * 26> sqrtInformation{}; // column-major
            std::array<double, 26> offset{};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Prior on a speed-and-bias block from the noise parameters;
        // non-zero `velocityOnly` holds the velocity alone.
        struct SpeedBiasPrior {
            static constexpr std::int32_t TAG = 13;
            static constexpr int RESIDUALS = 9;
            static constexpr std::array<int, 1> BLOCK_SIZES{9};
            std::int32_t velocityOnly = 0;
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Keeps the tilt of an orientation: `direction` seen from the
        // body, projected on the two basis vectors.
        struct GravityPrior {
            static constexpr std::int32_t TAG = 14;
            static constexpr int RESIDUALS = 2;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            std::array<float, 6> gravityBasis{};
            std::array<float, 3> direction{0, 0, 1};
            std::array<float, 4> sqrtInformation{1, 0, 0, 1};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Fixes the free rotation of a problem at one orientation.
        struct GaugeFixConstraint {
            static constexpr std::int32_t TAG = 16;
            static constexpr int RESIDUALS = 1;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            std::array<float, 4> referenceOrientation{0, 0, 0, 1};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // A recovered IMU factor with its six blocks.
        struct RecoveredImuFactor {
            static constexpr std::int32_t TAG = 11;
            static constexpr int RESIDUALS = 15;
            static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};
            aft::NonLinearRecoveredImuFactor factor;
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
                return factor.evaluate(parameters, residuals, jacobians);
            }
        };
    };

    struct Instance {
        std::unique_ptr<ProblemAdapter> adapter;
        std::int32_t type = 0; // 1 Ceres; 3 or 4 the sliding-window solver
    };

    // Requested types: 0 automatic (slam.useSlidingWindowSolver picks the
    // sliding-window solver), 1 Ceres, 2 and 3 the sliding-window solver's
    // variants 0 and 1.
    static Instance build(const odometry::Parameters &parameters, int type);

    virtual void addSpeedBiasBlock(const SpeedBiasBlock &block, bool orderWithPoses) = 0;
    virtual void addPointBlock(const PointBlock &block) = 0;
    virtual void addPoseBlock(const PoseBlock &block) = 0;
    virtual void addCameraBlock(const CameraBlock &block) = 0;
    virtual ResidualHandle addGenericResidual(const MarginalPrior &prior, const std::vector<double *> &blocks) = 0;
    virtual ResidualHandle addScaledPrior(const ResidualBlock::ScaledPrior &record) = 0;
    virtual ResidualHandle addSpeedBiasPrior(const ResidualBlock::SpeedBiasPrior &record) = 0;
    virtual ResidualHandle addVioFactor(const ResidualBlock::VioFactor &record) = 0;
    virtual ResidualHandle addRecoveredImuFactor(const ResidualBlock::RecoveredImuFactor &record) = 0;
    virtual ResidualHandle addImuFactor(const ResidualBlock::ImuFactor &record) = 0;
    virtual ResidualHandle addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &record) = 0;
    virtual ResidualHandle addGravityPrior(const ResidualBlock::GravityPrior &record) = 0;
    virtual ResidualHandle addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &record) = 0;
    virtual ResidualHandle addPosePrior(const ResidualBlock::PosePrior &record) = 0;
    virtual ResidualHandle addOrientationPrior(const ResidualBlock::OrientationPrior &record) = 0;
    virtual ResidualHandle addPositionPrior(const ResidualBlock::PositionPrior &record) = 0;
    virtual ResidualHandle addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &record) = 0;
    virtual ResidualHandle addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithDepthVariableIntrinsics(
        const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::VariableCameraReprojectionError &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &record) = 0;
    virtual ResidualHandle addReprojectionError(const ResidualBlock::ReprojectionError &record) = 0;
    // Opens a nested group of the speed-and-bias blocks; returns the number
    // of residual blocks added so far.
    virtual std::uint32_t beginGroup() = 0;
    // Half the squared norm of one residual block's weighted residual, with no
    // robust loss, at the values of the last refresh.
    virtual double residualBlockCost(ResidualHandle handle) = 0;
    // 0 improved, 1 no improvement or nothing to solve, 2 numerical failure.
    virtual std::int32_t solve(std::int32_t maxIterations, double initialDamping) = 0;
    virtual void refresh() = 0;
    // A hook neither back end uses.
    virtual void ignoredHook() = 0;
    virtual bool marginalize(std::vector<double *> blocks, float damping, MarginalPrior &prior) = 0;
    virtual double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                                    Eigen::VectorXd *gradient) = 0;
    virtual void clear() = 0;
    virtual ~ProblemAdapter() = default;
};

} // namespace slam

// Every residual-block type with a term, for the code that handles them all
// alike: X(Type) once per ProblemAdapter::ResidualBlock::Type, whose add
// operation is addType.
#define ORVANTA_RESIDUAL_BLOCK_TERMS(X)                                                                                \
    X(ReprojectionError)                                                                                               \
    X(ReprojectionErrorWithDepth)                                                                                      \
    X(PoseGraphConstraint)                                                                                             \
    X(RobustPoseGraphConstraint)                                                                                       \
    X(PositionPrior)                                                                                                   \
    X(OrientationPrior)                                                                                                \
    X(PosePrior)                                                                                                       \
    X(AbsolutePositionPrior)                                                                                           \
    X(GravityPrior)                                                                                                    \
    X(GaugeFixConstraint)                                                                                              \
    X(ImuFactor)                                                                                                       \
    X(RecoveredImuFactor)                                                                                              \
    X(VioFactor)                                                                                                       \
    X(SpeedBiasPrior)

#endif
