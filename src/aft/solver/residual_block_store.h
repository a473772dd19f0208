#ifndef ORVANTA_AFT_SOLVER_RESIDUAL_BLOCK_STORE_H
#define ORVANTA_AFT_SOLVER_RESIDUAL_BLOCK_STORE_H

// Every residual block of one own-solver problem, one contiguous vector per
// type plus a single dense prior, and the order in which they were added.
// Evaluation walks the order and dispatches on the type tag.

#include "aft/marginalisation/marginal_prior_evaluation.h"
#include "aft/records/block_record.h"
#include "aft/records/optimization_problem.h"
#include "slam/records/problem_adapter.h"

#include <array>
#include <cstdint>
#include <vector>

namespace aft {

// A caller's record with its block addresses resolved to block records.
template <class Record, std::size_t N>
struct StoredBlock {
    Record record;
    std::array<const BlockRecord *, N> blocks{};
};

using Blocks = slam::ProblemAdapter::ResidualBlock;

class ResidualBlockStore {
public:
    struct Entry {
        std::int32_t tag = 0;
        std::int64_t index = 0;
    };

    explicit ResidualBlockStore(const slam::NoiseParameters &noise) : noiseParameters(noise) {}

    const slam::NoiseParameters &noise() const { return noiseParameters; }

    void push(const Blocks::ReprojectionError &r, const std::array<const BlockRecord *, 5> &b);
    void push(const Blocks::ReprojectionErrorWithDepth &r, const std::array<const BlockRecord *, 3> &b);
    void push(const Blocks::PoseGraphConstraint &r, const std::array<const BlockRecord *, 4> &b);
    void push(const Blocks::RobustPoseGraphConstraint &r, const std::array<const BlockRecord *, 5> &b);
    void push(const Blocks::PositionPrior &r, const std::array<const BlockRecord *, 1> &b);
    void push(const Blocks::OrientationPrior &r, const std::array<const BlockRecord *, 1> &b);
    void push(const Blocks::PosePrior &r, const std::array<const BlockRecord *, 2> &b);
    void push(const Blocks::AbsolutePositionPrior &r, const std::array<const BlockRecord *, 2> &b);
    void push(const Blocks::ImuFactor &r, const std::array<const BlockRecord *, 6> &b);
    void push(const Blocks::RecoveredImuFactor &r, const std::array<const BlockRecord *, 6> &b);
    void push(const Blocks::VioFactor &r, const std::array<const BlockRecord *, 6> &b);
    void push(const Blocks::SpeedBiasPrior &r, const std::array<const BlockRecord *, 1> &b);
    void push(const Blocks::GravityPrior &r, const std::array<const BlockRecord *, 1> &b);
    void push(const Blocks::GaugeFixConstraint &r, const std::array<const BlockRecord *, 1> &b);
    // One dense prior per problem: a second one is an internal error.
    void push(const slam::MarginalPrior &prior, const std::vector<const BlockRecord *> &b);

    std::size_t size() const { return order.size(); }
    const std::vector<Entry> &entries() const { return order; }

    // Cost of order position i: half the squared norm of its weighted
    // residual, half the Huber loss of it for the reprojection terms when
    // `robust` is set. Reports to `callback` when given.
    template <class T>
    T evaluate(std::size_t i, std::int32_t residualOffset, const double *state, Callback<T> *callback,
               bool robust = true) const;

    void clear();

    // For tests of the dispatch: an entry with an arbitrary tag.
    void pushEntryForTesting(std::int32_t tag, std::int64_t index) { order.push_back({tag, index}); }

private:
    template <class Record, std::size_t N>
    void append(std::vector<StoredBlock<Record, N>> &list, std::int32_t tag, const Record &r,
                const std::array<const BlockRecord *, N> &b) {
        order.push_back({tag, std::int64_t(list.size())});
        list.push_back({r, b});
    }

    slam::NoiseParameters noiseParameters;
    std::vector<StoredBlock<Blocks::ReprojectionError, 5>> reprojections;
    std::vector<StoredBlock<Blocks::ReprojectionErrorWithDepth, 3>> depthReprojections;
    std::vector<StoredBlock<Blocks::PoseGraphConstraint, 4>> poseGraphConstraints;
    std::vector<StoredBlock<Blocks::RobustPoseGraphConstraint, 5>> robustPoseGraphConstraints;
    std::vector<StoredBlock<Blocks::PositionPrior, 1>> positionPriors;
    std::vector<StoredBlock<Blocks::OrientationPrior, 1>> orientationPriors;
    std::vector<StoredBlock<Blocks::PosePrior, 2>> posePriors;
    std::vector<StoredBlock<Blocks::AbsolutePositionPrior, 2>> absolutePositionPriors;
    std::vector<StoredBlock<Blocks::GravityPrior, 1>> gravityPriors;
    std::vector<StoredBlock<Blocks::GaugeFixConstraint, 1>> gaugeFixes;
    std::vector<StoredBlock<Blocks::ImuFactor, 6>> imuFactors;
    std::vector<StoredBlock<Blocks::RecoveredImuFactor, 6>> recoveredImuFactors;
    std::vector<StoredBlock<Blocks::VioFactor, 6>> vioFactors;
    std::vector<StoredBlock<Blocks::SpeedBiasPrior, 1>> speedBiasPriors;
    bool hasGeneric = false;
    slam::MarginalPrior generic;
    std::vector<const BlockRecord *> genericBlocks;
    // Kept across evaluations of the prior, so that they allocate nothing.
    mutable MarginalPriorScratch<float> genericScratchFloat;
    mutable MarginalPriorScratch<double> genericScratchDouble;
    std::vector<Entry> order;
};

} // namespace aft

#endif
