#ifndef ORVANTA_SOLVER_TERMS_TAGGED_EVALUATION_H
#define ORVANTA_SOLVER_TERMS_TAGGED_EVALUATION_H

// How the own solver evaluates one stored residual block of each type: a
// stored record, what an evaluation receives, and one evaluateTagged per
// type of ORVANTA_RESIDUAL_BLOCK_TERMS. Each term's file defines its own
// evaluateTagged and instantiates it with ORVANTA_TAGGED_EVALUATION; the
// store only dispatches to them.

#include "solver/records/block_record.h"
#include "solver/records/noise_parameters.h"
#include "solver/records/optimization_problem.h"
#include "solver/records/problem_adapter.h"

#include <array>
#include <cstdint>

namespace solver {

using Blocks = ProblemAdapter::ResidualBlock;

// The parameter-block records of a stored residual block, in block order.
template <class Record>
using BlockReferences = std::array<const BlockRecord *, Record::BLOCK_SIZES.size()>;

// A caller's record with its block addresses resolved to block records.
template <class Record>
struct StoredBlock {
    Record record;
    BlockReferences<Record> blocks{};
};

// What one evaluation of a stored block receives besides the block.
template <class T>
struct EvaluationInputs {
    std::int32_t residualOffset = 0; // the block's first row
    const double *state = nullptr;
    const NoiseParameters &noise;
    Callback<T> *callback = nullptr; // null: the cost alone
    bool robust = true; // the reprojection terms apply their loss
    // When set, the terms under a loss also write their cost without it
    // here (the value an evaluation with robust unset returns).
    T *plainCost = nullptr;
};

// The listed record types as one pack.
template <class... Records>
struct RecordTypes {};

namespace detail {
template <class Void, class... Records>
struct ListedRecords {
    using type = RecordTypes<Records...>;
};
} // namespace detail

#define ORVANTA_LISTED_RECORD(Type) , Blocks::Type
using TermRecords = detail::ListedRecords<void ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_LISTED_RECORD)>::type;
#undef ORVANTA_LISTED_RECORD

// The cost of one stored block: half the squared norm of its weighted
// residual, or half the loss of it for the reprojection terms; with a
// callback, the residual and each variable block's Jacobian are reported.
#define ORVANTA_DECLARE_TAGGED_EVALUATION(Type)                                                                        \
    template <class T>                                                                                                 \
    T evaluateTagged(const StoredBlock<Blocks::Type> &stored, const EvaluationInputs<T> &inputs);
ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_DECLARE_TAGGED_EVALUATION)
#undef ORVANTA_DECLARE_TAGGED_EVALUATION

// The two precisions of a term file's evaluateTagged.
#define ORVANTA_TAGGED_EVALUATION(Type)                                                                                \
    template float evaluateTagged<float>(const StoredBlock<Blocks::Type> &, const EvaluationInputs<float> &);          \
    template double evaluateTagged<double>(const StoredBlock<Blocks::Type> &, const EvaluationInputs<double> &);

} // namespace solver

#endif
