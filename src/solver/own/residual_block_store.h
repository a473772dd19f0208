#ifndef ORVANTA_SOLVER_OWN_RESIDUAL_BLOCK_STORE_H
#define ORVANTA_SOLVER_OWN_RESIDUAL_BLOCK_STORE_H

// Every residual block of one own-solver problem, one contiguous vector per
// type of ORVANTA_RESIDUAL_BLOCK_TERMS plus a single dense prior, and the
// order in which they were added. Evaluation walks the order and dispatches
// on the type tag to the type's evaluateTagged.

#include "solver/marginalisation/marginal_prior_evaluation.h"
#include "solver/records/block_record.h"
#include "solver/records/optimization_problem.h"
#include "solver/records/problem_adapter.h"
#include "solver/terms/tagged_evaluation.h"

#include <cstdint>
#include <tuple>
#include <vector>

namespace solver {

class ResidualBlockStore {
public:
    struct Entry {
        std::int32_t tag = 0;
        std::int64_t index = 0;
    };

    // The dense prior's tag: it has no record type of its own.
    static constexpr std::int32_t GENERIC_TAG = 17;

    explicit ResidualBlockStore(const NoiseParameters &noise) : noiseParameters(noise) {}

    const NoiseParameters &noise() const { return noiseParameters; }

    template <class Record>
    void push(const Record &record, const BlockReferences<Record> &blocks) {
        std::vector<StoredBlock<Record>> &list = storedOf<Record>();
        order.push_back({Record::TAG, std::int64_t(list.size())});
        list.push_back({record, blocks});
    }
    // One dense prior per problem: a second one is an internal error.
    void push(const MarginalPrior &prior, const std::vector<const BlockRecord *> &blocks);

    // Number of stored blocks of one type.
    template <class Record>
    std::size_t count() const {
        return storedOf<Record>().size();
    }

    std::size_t size() const { return order.size(); }
    const std::vector<Entry> &entries() const { return order; }

    // Cost of order position i: half the squared norm of its weighted
    // residual, half the Huber loss of it for the reprojection terms when
    // `robust` is set. Reports to `callback` when given. A term under a
    // loss also writes its cost without it to `plainCost` when given; other
    // terms leave it as it was.
    template <class T>
    T evaluate(std::size_t i, std::int32_t residualOffset, const double *state, Callback<T> *callback,
               bool robust = true, T *plainCost = nullptr) const;

    void clear();

    // For tests of the dispatch: an entry with an arbitrary tag.
    void pushEntryForTesting(std::int32_t tag, std::int64_t index) { order.push_back({tag, index}); }

private:
    template <class Types>
    struct VectorsOf;
    template <class... Records>
    struct VectorsOf<RecordTypes<Records...>> {
        using type = std::tuple<std::vector<StoredBlock<Records>>...>;
    };

    template <class Record>
    std::vector<StoredBlock<Record>> &storedOf() {
        return std::get<std::vector<StoredBlock<Record>>>(stored);
    }
    template <class Record>
    const std::vector<StoredBlock<Record>> &storedOf() const {
        return std::get<std::vector<StoredBlock<Record>>>(stored);
    }
    template <class T>
    MarginalPriorScratch<T> &genericScratch() const;

    NoiseParameters noiseParameters;
    VectorsOf<TermRecords>::type stored;
    bool hasGeneric = false;
    MarginalPrior generic;
    std::vector<const BlockRecord *> genericBlocks;
    // Kept across evaluations of the prior, so that they allocate nothing.
    mutable MarginalPriorScratch<float> genericScratchFloat;
    mutable MarginalPriorScratch<double> genericScratchDouble;
    std::vector<Entry> order;
};

} // namespace solver

#endif
