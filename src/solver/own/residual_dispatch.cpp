// ResidualBlockStore::evaluate: from an order entry to its type's
// evaluateTagged, in both precisions.

#include "solver/marginalisation/marginal_prior_evaluation.h"
#include "solver/own/residual_block_store.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <type_traits>

namespace solver {

// Picks the scratch buffer that matches T. The choice has to be an if constexpr: with a plain if
// both returns would be compiled, and one of them has the wrong type for the reference returned.
template <class T>
MarginalPriorScratch<T> &ResidualBlockStore::genericScratch() const {
    if constexpr (std::is_same<T, float>::value)
        return genericScratchFloat;
    else
        return genericScratchDouble;
}

template <class T>
T ResidualBlockStore::evaluate(std::size_t i, std::int32_t offset, const double *state, Callback<T> *callback,
                               bool robust, T *plainCost) const {
    // The entry's index counts within the list of its own type, not within order: an entry with
    // index 2 reads the third stored block of that type, wherever it stands in order.
    const Entry entry = util::at(order, i);
    const std::size_t k = std::size_t(entry.index);
    const EvaluationInputs<T> inputs{offset, state, noiseParameters, callback, robust, plainCost};
    switch (entry.tag) {
// One case per type in the list macro. Tags must differ from each other and from GENERIC_TAG, or
// the switch does not compile.
#define ORVANTA_EVALUATE_TAGGED(Type)                                                                                  \
    case Blocks::Type::TAG: return evaluateTagged(util::at(storedOf<Blocks::Type>(), k), inputs);
        ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_EVALUATE_TAGGED)
#undef ORVANTA_EVALUATE_TAGGED
    case GENERIC_TAG:
        // Neither robust nor plainCost is passed on here, so a generic entry ignores the flag and
        // this branch leaves *plainCost as the caller set it.
        return evaluateMarginalPrior<T>(generic, genericBlocks, offset, state, callback, &genericScratch<T>());
    default: util::throwInternalError(85);
    }
}

template float ResidualBlockStore::evaluate<float>(std::size_t, std::int32_t, const double *, Callback<float> *, bool,
                                                   float *) const;
template double ResidualBlockStore::evaluate<double>(std::size_t, std::int32_t, const double *, Callback<double> *,
                                                     bool, double *) const;

} // namespace solver
