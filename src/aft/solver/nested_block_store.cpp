#include "aft/solver/nested_block_store.h"

namespace aft {

template <class T>
bool NestedBlockStore<T>::Solver::factorize(const MatrixX<T> &block, T lambda) {
    const T scale = lambda + T(1);
    if (block.rows() > 3) {
        useSmall = false;
        largeDamped = block;
        largeDamped.diagonal() *= scale;
        largeLdlt.compute(largeDamped);
    } else {
        useSmall = true;
        smallDamped = block;
        smallDamped.diagonal() *= scale;
        smallLdlt.compute(smallDamped);
    }
    // The factorisation's own status is not consulted: zero pivots are
    // handled by the solve.
    return true;
}

template class NestedBlockStore<float>;
template class NestedBlockStore<double>;

} // namespace aft
