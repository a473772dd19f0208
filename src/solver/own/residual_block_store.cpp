#include "solver/own/residual_block_store.h"

#include "util/base/error.h"

namespace solver {

void ResidualBlockStore::push(const MarginalPrior &prior, const std::vector<const BlockRecord *> &b) {
    // A second prior would replace the first, which both entries would then
    // evaluate: the first lost, the second counted twice.
    ORVANTA_ASSERT(!hasGeneric, 346);
    generic.form = prior.form;
    generic.matrix = prior.matrix;
    generic.vector = prior.vector;
    generic.linearizationPoint = prior.linearizationPoint;
    genericBlocks = b;
    hasGeneric = true;
    order.push_back({GENERIC_TAG, 0});
}

void ResidualBlockStore::clear() {
    std::apply([](auto &...lists) { (lists.clear(), ...); }, stored);
    hasGeneric = false;
    order.clear();
}

} // namespace solver
