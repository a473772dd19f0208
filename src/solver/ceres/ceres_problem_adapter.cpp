// The Ceres problem adapter. Blocks are checked before they reach Ceres:
// Ceres aborts the process on a block of the wrong size or a residual over a
// repeated block, and outside input must give an error instead.

#include "solver/ceres/ceres_problem_adapter.h"

#include "parameters/parameters.h"
#include "solver/ceres/ceres_cost_functions.h"
#include "solver/records/noise_parameters.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <ceres/ceres.h>
#include <ceres/normal_prior.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace solver {
namespace {

using ResidualBlock = ProblemAdapter::ResidualBlock;
using namespace solver::optimization;

// The adapter owns the cost functions: Ceres would count its references to
// each one in a tree, a node per residual block, only to delete them.
ceres::Problem::Options problemOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // The loss and the manifolds are members of the adapter, shared by many blocks. If Ceres took
    // ownership it would delete objects that were never allocated on their own.
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // Blocks are never removed one by one; clear replaces the whole problem, so the bookkeeping
    // for quick removal is not needed.
    options.enable_fast_removal = false;
    options.disable_all_safety_checks = false;
    return options;
}

// Ceres' normal prior A·(x - b) from a float matrix and mean.
template <int N, class Matrix, class Mean>
std::unique_ptr<ceres::CostFunction> normalPrior(const Matrix &a, const Mean &b) {
    // Copying entry by entry makes the result independent of storage order: ceres::Matrix is
    // row-major, while the float matrices passed in are column-major.
    ceres::Matrix matrix(N, N);
    ceres::Vector mean(N);
    for (int r = 0; r < N; ++r) {
        mean(r) = double(b[r]);
        for (int c = 0; c < N; ++c) matrix(r, c) = double(a(r, c));
    }
    return std::make_unique<ceres::NormalPrior>(matrix, mean);
}

// A column-major record matrix W (the prior weighs by W, as the own solver).
template <int N>
Eigen::Matrix<float, N, N> columnMajor(const std::array<float, N * N> &values) {
    // Reading the values as row-major would transpose W, which changes the residual whenever W is
    // not symmetric, as with a triangular square root.
    return Eigen::Map<const Eigen::Matrix<float, N, N>>(values.data());
}

// Keeps one Ceres problem over the caller's own memory. Parameter blocks are registered first,
// since a residual block over an unknown address is refused; solve then changes the values in
// place, and clear starts an empty problem with the same settings. The caller's blocks must stay
// at their addresses until clear or destruction. The two flags for free points and free speed-bias
// blocks, collected during registration, decide which linear solver solve picks.
class CeresProblemAdapterImpl final : public CeresProblemAdapter {
public:
    // The subset manifold holds coordinate 2 of a three-vector fixed. The loss reads its scale
    // from the noise member, which works because noise is declared, and so initialised, before it.
    explicit CeresProblemAdapterImpl(const odometry::Parameters &parameters)
        : noise(parameters), planarManifold(3, {2}), robustLoss(noise.slamNoiseFactor),
          problem(std::make_unique<ceres::Problem>(problemOptions())), planar(parameters.slam.slamFixedHeight) {}

    // The second argument is not used by this back end. A free block here rules out the dense
    // Schur solver in solve; a constant one does not.
    void addSpeedBiasBlock(const SpeedBiasBlock &block, bool) override {
        addBlock(block.values, 9, block.constant);
        if (!block.constant) freeSpeedBias = true;
    }

    void addPointBlock(const PointBlock &block) override {
        addBlock(block.values, 3, block.constant);
        if (!block.constant) freePoint = true;
    }

    void addPoseBlock(const PoseBlock &block) override {
        addBlock(block.position, 3, block.positionConstant);
        addOrientation(block.orientation, block.orientationConstant);
        // Attached to key-frame positions only: x and y stay free and the third coordinate keeps
        // its value. Camera positions and map points are not restricted.
        if (planar) problem->SetManifold(block.position, &planarManifold);
    }

    void addCameraBlock(const CameraBlock &block) override {
        addBlock(block.position, 3, block.positionConstant);
        addOrientation(block.orientation, block.orientationConstant);
        // Intrinsics that are skipped are not registered by this call, so a residual block over
        // them is refused unless they were registered otherwise. Registered here, they are always
        // free.
        if (!block.skipIntrinsics) {
            if (block.intrinsicsCount <= 0)
                util::throwError("camera intrinsics block of size %d", block.intrinsicsCount);
            addBlock(block.intrinsics, block.intrinsicsCount, false);
        }
    }

    ResidualHandle addGenericResidual(const MarginalPrior &, const std::vector<double *> &) override {
        ORVANTA_ASSERT(false, 354);
        return 0;
    }

    // The residual is weight * (x - b), where b holds ones in its leading entries and zeros after
    // them. With size 4, one leading value and weight 2, x = (1.5, 0, 0, 0.5) gives (1, 0, 0, 1).
    // The range check comes first because head() needs a length between 0 and n.
    ResidualHandle addScaledPrior(const ResidualBlock::ScaledPrior &record) override {
        const int n = record.size;
        if (n <= 0 || record.leading < 0 || record.leading > n)
            util::throwError("scaled prior of size %d with %d leading values", n, int(record.leading));
        ceres::Matrix a = double(record.weight) * ceres::Matrix::Identity(n, n);
        ceres::Vector b = ceres::Vector::Zero(n);
        b.head(record.leading).setOnes();
        return add(std::make_unique<ceres::NormalPrior>(a, b), false, {record.parameterBlock}, {n});
    }

    // Every listed type: its term wrapped as termCostFunction gives it, or
    // one of the few records below that Ceres takes otherwise.
#define ORVANTA_CERES_ADD_OPERATION(Type)                                                                              \
    ResidualHandle add##Type(const ResidualBlock::Type &record) override { return addListed(record); }
    // Expands to one override per listed type. Overload resolution then prefers the plain
    // addListed functions for the records named there and falls back to the template for the
    // others.
    ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_CERES_ADD_OPERATION)
#undef ORVANTA_CERES_ADD_OPERATION

    ResidualHandle addReprojectionErrorWithDepthVariableIntrinsics(
        const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) override {
        auto cost = variableIntrinsicsDepthCostFunction(record);
        const auto &b = record.parameterBlocks;
        // The factory has already thrown for other counts, so this is 0, 3 or 4. With 0 the fourth
        // address is never looked at and need not be set.
        if (record.intrinsicsCount > 0)
            return add(std::move(cost), true, {b[0], b[1], b[2], b[3]}, {3, 4, 3, record.intrinsicsCount});
        return add(std::move(cost), true, {b[0], b[1], b[2]}, {3, 4, 3});
    }

    ResidualHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::VariableCameraReprojectionError &record) override {
        auto cost = variableCameraCostFunction(record);
        const auto &b = record.parameterBlocks;
        return add(std::move(cost), true, {b[0], b[1], b[2], b[3], b[4], b[5]},
                   {3, 4, 3, 3, 4, record.intrinsicsCount});
    }

    // Nothing is opened in Ceres: a group is just the number of residual blocks added so far, so
    // the next block added has this index.
    std::uint32_t beginGroup() override { return std::uint32_t(residualIds.size()); }

    // The handle is Ceres' block pointer as an integer, so it is looked up before Ceres may follow
    // it; it is valid until clear. The loss is left out: residuals (3, 4) cost 12.5 even for a
    // robust term. A failed evaluation gives NaN.
    double residualBlockCost(ResidualHandle handle) override {
        const auto id = reinterpret_cast<ceres::ResidualBlockId>(static_cast<std::uintptr_t>(handle));
        if (!residualIds.count(id)) util::throwError("no residual block with handle %llu", (unsigned long long)handle);
        double cost = 0;
        if (!problem->EvaluateResidualBlock(id, false, &cost, nullptr, nullptr)) return NAN;
        return cost;
    }

    // Returns 0 when the cost fell, 1 when the solve ended without lowering it, and 2 on failure.
    // A result of 2 does not restore values already written to the blocks.
    std::int32_t solve(std::int32_t maxIterations, double lambda) override {
        ceres::Solver::Options options;
        options.minimizer_type = ceres::TRUST_REGION;
        options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
        options.num_threads = 1;
        options.function_tolerance = 1e-6;
        options.gradient_tolerance = 1e-10;
        options.parameter_tolerance = 1e-8;
        options.min_relative_decrease = 1e-3;
        options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
        options.logging_type = ceres::SILENT;
        options.minimizer_progress_to_stdout = false;
        // Dense Schur eliminates a set of mutually independent blocks, typically the points, and
        // solves a dense system in what remains. A free speed-bias block keeps the sparse solver.
        if (freePoint && !freeSpeedBias) options.linear_solver_type = ceres::DENSE_SCHUR;
        // Ceres rejects a negative limit. With 0 it only evaluates the start, so the cost cannot
        // fall and the result is at best 1.
        options.max_num_iterations = std::max(0, maxIterations);
        // The trust-region radius is the inverse of the damping: lambda 0.01 starts at radius 100.
        // Zero means as little damping as Ceres allows, and a negative lambda leaves Ceres'
        // default radius in place.
        if (lambda > 0)
            // Ceres refuses a radius above its maximum (a damping below 1e-16).
            options.initial_trust_region_radius = std::min(1.0 / lambda, options.max_trust_region_radius);
        else if (lambda == 0)
            options.initial_trust_region_radius = options.max_trust_region_radius;

        ceres::Solve(options, problem.get(), &summary);
        // As Ceres ran it: the solver it used and its first radius.
        report = SolveReport();
        report.denseSchur = summary.linear_solver_type_used == ceres::DENSE_SCHUR;
        // Ceres records no iterations when it stops before the minimiser runs, for example with no
        // free block; the requested radius is reported then.
        report.initialTrustRegionRadius = summary.iterations.empty() ? options.initial_trust_region_radius
                                                                     : summary.iterations[0].trust_region_radius;
        // Ceres lists the initial evaluation as iteration 0, so five steps are reported as 6.
        report.iterations = std::int32_t(summary.iterations.size());
        report.initialCost = summary.initial_cost;
        report.finalCost = summary.final_cost;

        // Unit orientations again; an orientation that left every sensible
        // scale stops here, the later ones keep their solved values.
        for (double *q : orientationBlocks) {
            const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            // This bounds the squared norm, so the norm itself must lie between 0.001 and 1000.
            // Written as a negated range it also catches NaN. Held blocks are tested too, since
            // the check comes before the skip below.
            if (!(s >= 1e-6 && s <= 1e6)) return 2;
            // A held block is the caller's value and stays bit for bit.
            if (problem->IsParameterBlockConstant(q)) continue;
            const double norm = std::sqrt(s);
            for (int i = 0; i < 4; ++i) q[i] /= norm;
        }
        // Reaching the iteration limit counts as usable, because NO_CONVERGENCE still leaves the
        // best values found.
        if (summary.termination_type != ceres::CONVERGENCE && summary.termination_type != ceres::NO_CONVERGENCE)
            return 2;
        // The negated comparison sends a NaN cost to failure as well.
        if (!(summary.final_cost <= 1e10)) return 2;
        return summary.final_cost < summary.initial_cost ? 0 : 1;
    }

    void refresh() override {}
    void ignoredHook() override {}

    bool marginalize(std::vector<double *>, float, MarginalPrior &) override {
        ORVANTA_ASSERT(false, 414);
        return false;
    }

    // Linearises the problem at the current values without changing them. Each output may be null.
    // The return value is the cost, or NaN when a term cannot be evaluated, in which case no
    // output is written.
    double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                            Eigen::VectorXd *negativeGradient) override {
        ceres::Problem::EvaluateOptions options;
        // Columns follow registration order and have tangent size: a free pose and a free point
        // give 3 + 3 + 3 = 9 columns, or 8 when the height is fixed.
        for (double *block : parameterBlocks) {
            if (!problem->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
        }
        // Unlike residualBlockCost, this includes the Huber loss, so residuals and Jacobian rows
        // of robust terms come out reweighted.
        options.apply_loss_function = true;
        options.num_threads = 1;
        double cost = 0;
        std::vector<double> residuals, gradient;
        ceres::CRSMatrix crs;
        // Ceres reads an empty block list as every block, the constant ones
        // too: without free blocks there are no columns.
        const bool noColumns = options.parameter_blocks.empty();
        const bool wantJacobian = (jacobian || hessian) && !noColumns;
        if (!problem->Evaluate(options, &cost, &residuals, noColumns ? nullptr : &gradient,
                               wantJacobian ? &crs : nullptr))
            return NAN;
        if (noColumns) {
            // An empty sparse matrix by hand: the row offsets are all zero, so the copy below adds
            // nothing, the Jacobian gets no columns and the Hessian becomes 0 by 0.
            crs.num_rows = int(residuals.size());
            crs.num_cols = 0;
            crs.rows.assign(residuals.size() + 1, 0);
        }
        if (jacobian || hessian) {
            Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
            for (int r = 0; r < crs.num_rows; ++r) {
                // Row r owns the entries from rows[r] up to, but not including, rows[r + 1].
                // Offsets {0, 2, 3} give two entries to the first row and one to the second.
                for (int i = crs.rows[r]; i < crs.rows[r + 1]; ++i) dense(r, crs.cols[i]) = crs.values[i];
            }
            // The Gauss-Newton approximation JᵀJ, without second derivatives of the residuals. It
            // has to come before the next line, which moves the dense matrix away.
            if (hessian) *hessian = dense.transpose() * dense;
            if (jacobian) *jacobian = std::move(dense);
        }
        if (residual) *residual = Eigen::Map<const Eigen::VectorXd>(residuals.data(), Eigen::Index(residuals.size()));
        if (negativeGradient)
            *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), Eigen::Index(gradient.size()));
        return cost;
    }

    void clear() override {
        // The problem first: its residual blocks point at the cost functions.
        problem = std::make_unique<ceres::Problem>(problemOptions());
        // The next problem is usually about as large as this one: one table
        // allocation each instead of growing through every size.
        const std::size_t blockCount = blockSizes.size();
        const std::size_t residualCount = residualIds.size();
        costFunctions.clear();
        // The flags only ever rise while blocks are added. Left set, they would make the next
        // problem choose its solver by blocks it does not have.
        freePoint = false;
        freeSpeedBias = false;
        orientationBlocks.clear();
        parameterBlocks.clear();
        blockSizes.clear();
        residualIds.clear();
        blockSizes.reserve(blockCount);
        residualIds.reserve(residualCount);
    }

    // Holds default values before the first solve. It survives clear, so it can still be read
    // after the problem is gone.
    const SolveReport &lastSolveReport() const override { return report; }

private:
    // The most parameter blocks of one residual block (a reprojection through
    // a free camera and its intrinsics).
    static constexpr std::size_t MAX_BLOCKS = 6;
    // Entry i of sizes belongs to entry i of blocks; entries from count on are unused.
    struct BlockList {
        std::array<double *, MAX_BLOCKS> blocks{};
        std::array<int, MAX_BLOCKS> sizes{};
        int count = 0;
    };

    // A block is identified by its address, and registering it again with the same size is
    // allowed. Holding is one-way: once registered as constant, a block stays constant even if a
    // later call says it is free.
    void addBlock(double *values, int size, bool constant) {
        if (!values) util::throwError("parameter block without values");
        const auto known = blockSizes.find(values);
        if (known != blockSizes.end()) {
            if (known->second != size)
                util::throwError("parameter block registered with %d values and again with %d", known->second, size);
        } else {
            blockSizes.emplace(values, size);
            parameterBlocks.push_back(values);
            problem->AddParameterBlock(values, size);
        }
        if (constant) problem->SetParameterBlockConstant(values);
    }

    void addOrientation(double *values, bool constant) {
        // Looked up before addBlock, which inserts the address. Asked afterwards, the answer would
        // always be yes and no orientation would reach the list that solve normalises.
        const bool known = blockSizes.count(values) != 0;
        addBlock(values, 4, constant);
        problem->SetManifold(values, &quaternionManifold);
        if (!known) orientationBlocks.push_back(values);
    }

    template <class Record>
    ResidualHandle addListed(const Record &record) {
        return addTerm(termCostFunction(record, noise), record, ROBUST_TERM<Record>);
    }

    // The linear priors go to Ceres' own normal prior.
    ResidualHandle addListed(const ResidualBlock::SpeedBiasPrior &record) {
        // Record and noise settings share the work: the record only chooses between the two weight
        // matrices, while both matrices and the mean come from the noise parameters.
        const Eigen::Matrix<float, 9, 9> s = record.velocityOnly ? noise.velocityPriorSqrtInformation()
                                                                 : noise.speedBiasPriorSqrtInformation();
        const Eigen::Matrix<float, 9, 1> mean = noise.speedBiasPriorMean();
        return add(normalPrior<9>(s, mean), false, {record.parameterBlocks[0]}, {9});
    }

    ResidualHandle addListed(const ResidualBlock::OrientationPrior &record) {
        // The difference is taken over the four stored coefficients, not as a rotation angle. The
        // opposite signs q and -q mean the same rotation but give different residuals.
        return add(normalPrior<4>(columnMajor<4>(record.sqrtInformation), record.orientation), false,
                   {record.parameterBlocks[0]}, {4});
    }

    ResidualHandle addListed(const ResidualBlock::PositionPrior &record) {
        // With W = 10 times the identity, an offset of 0.1 along one axis gives a residual of 1
        // and a cost of 0.5.
        return add(normalPrior<3>(columnMajor<3>(record.sqrtInformation), record.position), false,
                   {record.parameterBlocks[0]}, {3});
    }

    // The switch weight is registered here, bounded to [0, 1].
    ResidualHandle addListed(const ResidualBlock::RobustPoseGraphConstraint &record) {
        double *weight = record.parameterBlocks[4];
        // Must come before addTerm, which refuses unregistered blocks. The other four blocks are
        // the caller's to register.
        addBlock(weight, 1, false);
        problem->SetParameterLowerBound(weight, 0, 0.0);
        problem->SetParameterUpperBound(weight, 0, 1.0);
        return addTerm(termCostFunction(record, noise), record, false);
    }

    template <class Record>
    ResidualHandle addTerm(std::unique_ptr<ceres::CostFunction> cost, const Record &record, bool robust) {
        static_assert(Record::BLOCK_SIZES.size() <= MAX_BLOCKS, "too many parameter blocks for one residual block");
        BlockList list;
        list.count = int(Record::BLOCK_SIZES.size());
        // The same BLOCK_SIZES also size the cost function, so checking these numbers against the
        // registered ones covers what Ceres will demand.
        for (int i = 0; i < list.count; ++i) {
            list.blocks[std::size_t(i)] = record.parameterBlocks[std::size_t(i)];
            list.sizes[std::size_t(i)] = int(Record::BLOCK_SIZES[std::size_t(i)]);
        }
        return add(std::move(cost), robust, list);
    }

    ResidualHandle add(std::unique_ptr<ceres::CostFunction> cost, bool robust, std::initializer_list<double *> blocks,
                       std::initializer_list<int> sizes) {
        // Checked before the copies below, which would otherwise run past the fixed arrays or
        // leave a block without its size.
        ORVANTA_ASSERT(blocks.size() <= MAX_BLOCKS && sizes.size() == blocks.size(), 2367);
        BlockList list;
        list.count = int(blocks.size());
        std::copy(blocks.begin(), blocks.end(), list.blocks.begin());
        std::copy(sizes.begin(), sizes.end(), list.sizes.begin());
        return add(std::move(cost), robust, list);
    }

    // Every block must be registered with its size and appear once. Each
    // problem states thousands of residual blocks: nothing here allocates
    // but the records that Ceres and the adapter keep.
    ResidualHandle add(std::unique_ptr<ceres::CostFunction> cost, bool robust, const BlockList &list) {
        // These checks finish before anything is stored, so an error here leaves no residual block
        // behind and the cost function is freed with its pointer. With at most six blocks the
        // search for repeats needs no more than 15 comparisons.
        for (int i = 0; i < list.count; ++i) {
            double *block = list.blocks[std::size_t(i)];
            const auto known = blockSizes.find(block);
            if (known == blockSizes.end()) util::throwError("residual block over a parameter block not registered");
            if (known->second != list.sizes[std::size_t(i)])
                util::throwError("residual block expects %d values of a parameter block registered with %d",
                                 list.sizes[std::size_t(i)], known->second);
            for (int j = 0; j < i; ++j) {
                if (list.blocks[std::size_t(j)] == block)
                    util::throwError("residual block lists a parameter block twice");
            }
        }
        // Stored before Ceres gets the raw pointer. Growing the vector moves the owning pointers
        // but not the cost functions, so the addresses Ceres holds stay valid.
        costFunctions.push_back(std::move(cost));
        const ceres::ResidualBlockId id = problem->AddResidualBlock(
            costFunctions.back().get(), robust ? &robustLoss : nullptr, list.blocks.data(), list.count);
        residualIds.insert(id);
        return ResidualHandle(reinterpret_cast<std::uintptr_t>(id));
    }

    // Cost functions weighted by noise keep a pointer to this member, so it has to outlive them
    // and stay at one address.
    NoiseParameters noise;
    // Treats the four coefficients as x, y, z, w, Eigen's storage order, with w last.
    ceres::EigenQuaternionManifold quaternionManifold;
    ceres::SubsetManifold planarManifold;
    ceres::HuberLoss robustLoss;
    // Declared before the problem, which is destroyed first.
    std::vector<std::unique_ptr<ceres::CostFunction>> costFunctions;
    std::unique_ptr<ceres::Problem> problem;
    ceres::Solver::Summary summary;
    bool freePoint = false;
    bool freeSpeedBias = false;
    bool planar;
    std::vector<double *> orientationBlocks;
    // Each block once, in registration order; this order fixes the columns of evaluateJacobian,
    // which the hash map could not.
    std::vector<double *> parameterBlocks;
    absl::flat_hash_map<const double *, int> blockSizes;
    absl::flat_hash_set<ceres::ResidualBlockId> residualIds;
    SolveReport report;
};

} // namespace

// The fixed-height setting is copied at this point, so changing it in the parameters later does
// not affect an adapter already built, even after clear.
std::unique_ptr<CeresProblemAdapter> CeresProblemAdapter::build(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapterImpl>(parameters);
}

} // namespace solver
