#ifndef ORVANTA_SOLVER_RECORDS_PROBLEM_ADAPTER_H
#define ORVANTA_SOLVER_RECORDS_PROBLEM_ADAPTER_H

// The problem-adapter port: the residual-block records of map optimisation
// problems and the one interface through which the map optimiser (src/slam)
// builds and solves them, with either back end of this floor behind it (the
// own solver in src/solver/own, Ceres in src/solver/ceres). Each record holds
// its measurement and weights first, then the addresses of its parameter
// blocks (blocks are named by the address of their double values).
//
// Frames of every block: a key-frame pose is body to world (position in world
// metres, orientation x, y, z, w rotating body vectors into the world); a map
// point is in world metres; a camera transform is body to camera,
// c = R(q_c)·p_body + t_c. A speed-and-bias block is velocity (world, m/s),
// gyroscope bias (rad/s), accelerometer bias (m/s²). In SLAM maps "body" is
// the key frame's first camera; in the sliding-window maps it is the IMU.
//
// Conventions of every term: parameter values are doubles; residuals and
// Jacobians are float or double (the T of evaluate); `jacobians` is null or
// holds one pointer per block, each null or a row-major (rows = residuals)
// output; a quaternion block's Jacobian has the four columns x, y, z, w of the
// stored coefficients, and only its product with the tangent basis
// (q ⊗ Exp(2δ)) is meaningful. Terms check nothing and return true. Their
// definitions live in src/solver/terms, one file per family.
//
// Every record with a term states its shape once: TAG (its key in the own
// solver's store), RESIDUALS (rows) and BLOCK_SIZES (values per parameter
// block, in block order). A new type is its record here and its line in
// ORVANTA_RESIDUAL_BLOCK_TERMS, which declares its add operation; its term's
// file in src/solver/terms gives its evaluation. Both back ends add it from
// that line: the own solver stores and dispatches it by its shape, Ceres
// wraps its evaluate. A term under the Huber loss says so once for both in
// src/solver/terms/robust_terms.h (ROBUST_TERM); a noise-weighted one takes
// the noise parameters in its evaluateTagged and says so to Ceres in
// src/solver/ceres/ceres_cost_functions.h (NOISE_WEIGHTED_TERM).

#include "solver/records/noise_parameters.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace solver {

// An IMU factor recovered from pre-integration or merging: a 15-row residual,
// affine in 23 quantities of two key-frame states, r = M·h + c. Blocks: p1 (3),
// q1 (4), speed-and-biases 1 (9), then the same of key frame 2. Filled by the
// sliding-window key-frame creator and the factor merger (src/aft/imu).
struct NonLinearRecoveredImuFactor {
    std::array<double, 4> relativeRotation{0, 0, 0, 1}; // q1* ⊗ q2 at linearisation
    // Two unit vectors orthogonal to the world's down seen from key frame 1's
    // body (its tilt basis), b1 then b2.
    std::array<double, 6> gravityBasis{};
    std::array<double, 15 * 23> weightedJacobian{}; // M, already weighted; column-major
    std::array<double, 15> offset{}; // c, weighted
    float deltaTime = 0; // seconds from key frame 1 to key frame 2

    template <class T>
    bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
};

// A dense Gaussian prior over a list of parameter blocks, indexed by their
// tangent coordinates (matrix, vector) and ambient values (linearisation
// point), blocks in list order. Written by `ProblemAdapter::marginalize`
// (information form) and by the finalisation in src/solver/marginalisation
// (square-root form); a SLAM map keeps one as its dense prior.
struct MarginalPrior {
    // 0: information form, H and b (b is minus the gradient);
    // 1: square-root form, upper-triangular U and the residual r0.
    std::int32_t form = 0;
    // H or U: tangent size square (3 rows per orientation, else one per value).
    Eigen::MatrixXd matrix;
    // b or r0; the prior's residual is r0 + U·δ, δ = x ⊟ linearizationPoint
    // (for an orientation half the rotation vector of x0* ⊗ x).
    Eigen::VectorXd vector;
    // The blocks' values where δ = 0, ambient size (4 per orientation).
    Eigen::VectorXd linearizationPoint;

    // A finalised prior is kept in square-root form.
    bool valid() const { return form == 1; }
};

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

// One least-squares problem over caller-owned parameter blocks, with one of
// two solvers behind it (Ceres, or the own sliding-window solver). The SLAM
// map optimiser is its only user: it clears the adapter, registers blocks,
// adds residual blocks, calls `beginGroup` once, then solves, refreshes,
// judges residuals or marginalises. Not thread-safe: one thread uses an
// adapter (the thread of the map optimiser that owns it). Refused requests
// and bad records throw "Orvanta error: …" (internal "x:" codes where only a
// programming mistake can lead).
class ProblemAdapter {
public:
    // Registration records, read during the call. Every address points to
    // caller-owned doubles that stay in place until the next clear or the
    // adapter's destruction; the solvers write solved values into them.
    struct SpeedBiasBlock {
        double *values = nullptr; // 9: velocity, gyroscope bias, accelerometer bias
        bool constant = false; // held at its value
    };
    struct PointBlock {
        double *values = nullptr; // 3: world position, metres
        bool constant = false;
    };
    // A key frame's pose, body to world.
    struct PoseBlock {
        double *position = nullptr; // 3: world, metres
        double *orientation = nullptr; // x, y, z, w
        bool positionConstant = false;
        bool orientationConstant = false;
    };
    // A camera's transform body to camera and its model's intrinsics.
    struct CameraBlock {
        double *position = nullptr; // 3: t_c, metres
        double *orientation = nullptr; // 4: q_c, x, y, z, w
        double *intrinsics = nullptr; // the model's parameters; unused with skipIntrinsics
        std::int32_t intrinsicsCount = 0; // values at `intrinsics`
        bool positionConstant = false;
        bool orientationConstant = false;
        // No intrinsics block is registered (fixed intrinsics).
        bool skipIntrinsics = false;
    };

    // Identifies a residual block until the problem is cleared; 0 is never
    // a handle.
    using ResidualHandle = std::uint64_t;

    // Projects a normalised image point (x/z, y/z) with the intrinsics to the
    // model's undistorted pixel (2 doubles); Jacobians by the point (2×2) and
    // by the intrinsics (2×N) are column-major and may be null. False when the
    // point cannot be projected. Only the Ceres back end calls it.
    using ProjectionFunction = std::function<bool(const Eigen::Vector2d &point, const double *intrinsics, double *pixel,
                                                  double *pointJacobian, double *intrinsicsJacobian)>;

    // The records are copied by their add operation; the pointers inside them
    // (blocks, motion, projection) must stay valid until the next clear.
    struct ResidualBlock {
        // Camera-frame rates that move a point over a time shift τ:
        // c ← c + (τω)×c + τv.
        struct CameraMotion {
            std::array<double, 3> rotationRate{}; // ω, rad/s
            std::array<double, 3> velocity{}; // v, m/s
        };

        // Prior pulling the first `leading` values of one block to 1, the
        // rest to 0 (Ceres problems only).
        struct ScaledPrior {
            float weight = 0; // residual weight·(x - target)
            std::int32_t size = 0; // values in the block, at least 1
            std::int32_t leading = 0; // 0 to size
            double *parameterBlock = nullptr;
        };

        // Reprojection with measured depth through variable intrinsics
        // (Ceres problems only): r = S·((u, v, 1/c_z) - measurement).
        // Blocks: key-frame position, orientation, map point, intrinsics.
        struct VariableIntrinsicsReprojectionErrorWithDepth {
            std::array<float, 3> measurement{}; // undistorted pixel, then 1/c_z (1/m)
            std::array<float, 9> sqrtInformation{}; // S, 3×3, column-major
            std::array<double, 3> cameraTranslation{}; // fixed body-to-camera transform
            std::array<double, 4> cameraRotation{0, 0, 0, 1};
            std::int32_t intrinsicsCount = 0; // 0 (fixed intrinsics), 3 or 4
            const ProjectionFunction *projection = nullptr; // null: the pixel is the normalised point
            float timeShift = 0; // τ, seconds
            const CameraMotion *motion = nullptr; // null for none
            std::array<double *, 4> parameterBlocks{}; // the fourth null without intrinsics
        };

        // Reprojection through a variable camera (Ceres problems only):
        // r = S·(pixel - measurement). Blocks: key-frame position,
        // orientation, map point, camera translation, orientation, intrinsics.
        struct VariableCameraReprojectionError {
            std::array<float, 2> measurement{}; // undistorted pixel
            std::array<float, 4> sqrtInformation{1, 0, 0, 1}; // S, 2×2, column-major
            float timeShift = 0; // τ, seconds
            const CameraMotion *motion = nullptr; // null for none
            std::int32_t intrinsicsCount = 0; // 3 or 4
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
            std::array<float, 2> measurement{}; // normalised point (x/z, y/z)
            std::array<float, 4> weight{1, 0, 0, 1}; // 2×2, column-major
            float timeOffset = 0; // τ of the motion correction, seconds
            // ω (rad/s) then v (m/s) of the camera, six contiguous doubles; may be null.
            const double *motion = nullptr;
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // An observation with measured depth. Blocks: key-frame
        // position, orientation, map point. With y = M·c (c the point in the
        // camera): r = S·((y_x, y_y, 1/y_z) - (0, 0, measuredInverseDepth)).
        struct ReprojectionErrorWithDepth {
            static constexpr std::int32_t TAG = 1;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 3> BLOCK_SIZES{3, 4, 3};
            // M, 3×3 column-major: turns the observed ray onto (0, 0, 1).
            std::array<float, 9> observationRotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
            float measuredInverseDepth = 0; // 1/m, of the distance along the ray
            std::array<float, 9> sqrtInformation{1, 0, 0, 0, 1, 0, 0, 0, 1}; // S, column-major
            // The camera's fixed transform, body to camera.
            std::array<double, 3> bodyToCameraTranslation{};
            std::array<double, 4> bodyToCameraRotation{0, 0, 0, 1};
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Pose 1 measured in the frame of pose 2. Blocks: p1, q1, p2, q2.
        // Rows: the position error in the measured frame (metres), then twice
        // the vector part of the rotation error (about radians).
        struct PoseGraphConstraint {
            static constexpr std::int32_t TAG = 4;
            static constexpr int RESIDUALS = 6;
            static constexpr std::array<int, 4> BLOCK_SIZES{3, 4, 3, 4};
            std::array<double, 3> relativeTranslation{}; // p1 in frame 2, metres
            std::array<double, 4> relativeRotation{0, 0, 0, 1}; // q2* ⊗ q1, x, y, z, w
            std::array<float, 36> sqrtInformation{}; // 6×6, column-major
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // A pose-graph constraint scaled by a switch weight w (fifth
        // block); a seventh residual (1 - w)·c pulls w to 1.
        // The add operation registers w itself: Ceres bounds it to [0, 1],
        // the own solver holds it constant.
        struct RobustPoseGraphConstraint {
            static constexpr std::int32_t TAG = 5;
            static constexpr int RESIDUALS = 7;
            static constexpr std::array<int, 5> BLOCK_SIZES{3, 4, 3, 4, 1};
            std::array<double, 3> relativeTranslation{}; // as the plain constraint
            std::array<double, 4> relativeRotation{0, 0, 0, 1};
            std::array<float, 36> sqrtInformation{};
            float switchPriorWeight = 0; // c
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Linear prior on one 3-value block, S·(x - position). No engine code
        // adds it (tests do).
        struct PositionPrior {
            static constexpr std::int32_t TAG = 6;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 1> BLOCK_SIZES{3};
            std::array<double, 3> position{};
            std::array<float, 9> sqrtInformation{}; // S, 3×3, column-major
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Linear prior on the four coefficients of an orientation,
        // S·(q - orientation). No engine code adds it (tests do).
        struct OrientationPrior {
            static constexpr std::int32_t TAG = 7;
            static constexpr int RESIDUALS = 4;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            std::array<double, 4> orientation{0, 0, 0, 1}; // x, y, z, w
            std::array<float, 16> sqrtInformation{}; // S, 4×4, column-major
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Prior on a position and an orientation. Blocks: p, q. Rows: the
        // position error in the prior's frame, R(q0)ᵀ(p - p0), then twice the
        // vector part of q0* ⊗ q. The map optimiser adds it for absolute,
        // odometry and camera-extrinsic priors.
        struct PosePrior {
            static constexpr std::int32_t TAG = 8;
            static constexpr int RESIDUALS = 6;
            static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};
            std::array<double, 3> position{}; // p0, in the frame of the p block
            std::array<double, 4> orientation{0, 0, 0, 1}; // q0, x, y, z, w
            std::array<float, 36> sqrtInformation{}; // rows/columns 0-2 position, 3-5 orientation
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Measured world position of a point at `pointOffset` in the
        // pose's frame: S·(p + R(q)·offset - position). Blocks: p, q. No
        // engine code adds it (tests do).
        struct AbsolutePositionPrior {
            static constexpr std::int32_t TAG = 9;
            static constexpr int RESIDUALS = 3;
            static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};
            std::array<double, 3> position{}; // world, metres
            std::array<float, 3> pointOffset{}; // body frame, metres
            std::array<float, 9> sqrtInformation{}; // S, 3×3, column-major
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
            float deltaTime = 0; // seconds from key frame 1 to key frame 2
            std::array<float, 3> angularRate{}; // gyroscope reading, rad/s, IMU frame
            std::array<float, 3> specificForce{}; // accelerometer reading, m/s², IMU frame
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const NoiseParameters &noise, const double *const *parameters, T *residuals,
                          T *const *jacobians) const;
        };

        // 26-row residual affine in 26 quantities of two key-frame
        // states, r = M·h + c. Blocks as the IMU factor. Made by
        // marginalising the odometry between two key frames (src/aft).
        struct VioFactor {
            static constexpr std::int32_t TAG = 12;
            static constexpr int RESIDUALS = 26;
            static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};
            std::array<double, 4> relativeRotation{0, 0, 0, 1}; // q1* ⊗ q2 at linearisation
            std::array<double, 6> gravityBasis{}; // tilt basis of key frame 1, b1 then b2
            std::array<double, 26 * 26> sqrtInformation{}; // M, column-major
            std::array<double, 26> offset{}; // c
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Prior on a speed-and-bias block from the noise parameters;
        // non-zero `velocityOnly` holds the velocity alone (at zero).
        struct SpeedBiasPrior {
            static constexpr std::int32_t TAG = 13;
            static constexpr int RESIDUALS = 9;
            static constexpr std::array<int, 1> BLOCK_SIZES{9};
            std::int32_t velocityOnly = 0; // 0 or 1
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // Keeps the tilt of an orientation: `direction` seen from the
        // body, projected on the two basis vectors, S·Bᵀ·R(q)ᵀ·direction.
        struct GravityPrior {
            static constexpr std::int32_t TAG = 14;
            static constexpr int RESIDUALS = 2;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            // B: two body-frame vectors orthogonal to the wanted up (b1, b2).
            std::array<float, 6> gravityBasis{};
            std::array<float, 3> direction{0, 0, 1}; // world up
            std::array<float, 4> sqrtInformation{1, 0, 0, 1}; // S, 2×2, column-major
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const;
        };

        // Fixes the free rotation of a problem at one orientation: the turn
        // about the world vertical from the reference to q, weighted by the
        // noise parameters' gauge-fix weight.
        struct GaugeFixConstraint {
            static constexpr std::int32_t TAG = 16;
            static constexpr int RESIDUALS = 1;
            static constexpr std::array<int, 1> BLOCK_SIZES{4};
            std::array<float, 4> referenceOrientation{0, 0, 0, 1}; // x, y, z, w
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};
        };

        // A recovered IMU factor with its six blocks.
        struct RecoveredImuFactor {
            static constexpr std::int32_t TAG = 11;
            static constexpr int RESIDUALS = 15;
            static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};
            NonLinearRecoveredImuFactor factor;
            std::array<double *, BLOCK_SIZES.size()> parameterBlocks{};

            template <class T>
            bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
                return factor.evaluate(parameters, residuals, jacobians);
            }
        };
    };

    // What `build` returns: the adapter and the back end it runs on.
    struct Instance {
        std::unique_ptr<ProblemAdapter> adapter; // never null after `build`
        // 1 Ceres; 3 the own solver (4, its other optimiser kind, is never
        // built).
        std::int32_t type = 0;
    };

    // The factory; the map optimiser (src/slam/optimization) calls it once per
    // optimiser. Requested types: 0 automatic (slam.useSlidingWindowSolver
    // picks the own solver), 1 Ceres, 2 and 3 the own solver's variants 0 and
    // 1 (the same optimiser). Any other type throws. Copies what it reads of
    // the parameters (noise, slam.singlePrecisionSolver, slam.slamFixedHeight).
    static Instance build(const odometry::Parameters &parameters, int type);

    // Registration (map_problem_builder.cpp), before any residual block: the
    // own solver orders its variables at the first residual block and refuses
    // a free block after that. A block registered twice is an internal error
    // for the own solver; Ceres takes it again at the same size. Null
    // addresses throw.
    //
    // `orderWithPoses` puts the block in the part of the own solver's
    // ordering that `marginalize` may keep (Ceres ignores it).
    virtual void addSpeedBiasBlock(const SpeedBiasBlock &block, bool orderWithPoses) = 0;
    virtual void addPointBlock(const PointBlock &block) = 0;
    // With slam.slamFixedHeight, Ceres holds the position's third value.
    virtual void addPoseBlock(const PoseBlock &block) = 0;
    virtual void addCameraBlock(const CameraBlock &block) = 0;

    // Residual blocks (map_problem_builder.cpp). Each add copies its record
    // and returns the block's handle; a parameter block it names must have
    // been registered, with the size the record's BLOCK_SIZES gives, and
    // appear once (else "Orvanta error: …"). The own solver's terms have no
    // camera model, so the records marked "Ceres problems only" are internal
    // errors there.
    //
    // The dense prior over `blocks` (list order): copied, an information-form
    // prior stored finalised. Own solver only, one per problem.
    virtual ResidualHandle addGenericResidual(const MarginalPrior &prior, const std::vector<double *> &blocks) = 0;
    virtual ResidualHandle addScaledPrior(const ResidualBlock::ScaledPrior &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithDepthVariableIntrinsics(
        const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::VariableCameraReprojectionError &record) = 0;
    // One add operation per listed term type, addType(const ResidualBlock::Type
    // &), e.g. addPosePrior; both back ends take every listed type.
#define ORVANTA_DECLARE_ADD_OPERATION(Type) virtual ResidualHandle add##Type(const ResidualBlock::Type &record) = 0;
    ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_DECLARE_ADD_OPERATION)
#undef ORVANTA_DECLARE_ADD_OPERATION

    // Opens a nested group of the speed-and-bias blocks (own solver; Ceres
    // does nothing); returns the number of residual blocks added so far. The
    // map optimiser calls it once, after the last residual block.
    virtual std::uint32_t beginGroup() = 0;
    // Half the squared norm of one residual block's weighted residual, with no
    // robust loss, at the values of the last refresh (Ceres: the blocks'
    // current values). The map optimiser reads it to judge observations after
    // a solve. A handle this problem did not hand out throws.
    virtual double residualBlockCost(ResidualHandle handle) = 0;
    // Levenberg-Marquardt from the blocks' current values, which it updates,
    // for at most `maxIterations` iterations; `initialDamping` is the first λ
    // (dimensionless; Ceres: trust radius 1/λ, 0 the largest radius, below 0
    // its default). Returns 0 improved, 1 no improvement or nothing to solve,
    // 2 numerical failure (the blocks may then hold changed values; the map
    // optimiser puts back its own copy).
    virtual std::int32_t solve(std::int32_t maxIterations, double initialDamping) = 0;
    // Re-evaluates at the blocks' current values for `residualBlockCost` (own
    // solver; Ceres needs nothing). The map optimiser calls it after a solve
    // and before it judges residuals.
    virtual void refresh() = 0;
    // A hook neither back end uses; MapOptimizer::ignoredHook passes it on.
    virtual void ignoredHook() = 0;
    // Marginalises every free block but `blocks` (own solver only), which
    // must be the leading free blocks of its ordering, in order; writes an
    // information-form prior over them at their current values (tangent
    // units: metres, radians as half rotation vectors, the speed-and-bias
    // units). `damping` scales the Hessian's diagonal by 1 + damping before
    // the elimination. False (with a warning) for another list, an empty
    // problem or a numerical failure. Reached through
    // MapOptimizer::marginalize, which the window's marginalisers
    // (src/aft/marginalisation) call when key frames leave a map.
    virtual bool marginalize(std::vector<double *> blocks, float damping, MarginalPrior &prior) = 0;
    // At the blocks' current values, with the robust loss: returns the cost
    // and fills what is asked (each may be null) over the free blocks'
    // tangent coordinates: J, the residual r, the Hessian and b = -Jᵀr. The
    // own solver's Hessian is the reduced one of its kept part (poses,
    // cameras and the speed-and-bias blocks ordered with them; the rest
    // eliminated); Ceres gives JᵀJ. NaN when Ceres fails. Reached through
    // MapOptimizer::evaluateJacobian (tests and benchmarks read it).
    virtual double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                                    Eigen::VectorXd *gradient) = 0;
    // Forgets every block and residual block; the adapter is then reused for
    // the map optimiser's next problem.
    virtual void clear() = 0;
    virtual ~ProblemAdapter() = default;
};

} // namespace solver

#endif
