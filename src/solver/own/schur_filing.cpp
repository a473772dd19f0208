#include "solver/own/block_add.h"
#include "solver/own/schur_system.h"

#include <new>

namespace solver {

template <class T>
void SchurSystem<T>::resize(int newSize, int newKeptSize, int nestedSize) {
    // Every later index computation relies on these bounds.
    ORVANTA_ASSERT(newKeptSize >= 0 && newKeptSize <= newSize && nestedSize >= 0 && nestedSize <= newSize - newKeptSize,
                   SCHUR_SIZES_INVALID);
    size = newSize;
    keptSize = newKeptSize;
    const int eliminated = size - keptSize;
    // Eigen reallocates only when the element count changes.
    keptMatrix.resize(keptSize, keptSize);
    schurMatrix.resize(keptSize, keptSize);
    eliminatedVector.resize(eliminated);
    keptVector.resize(keptSize);
    store.configure(keptSize, nestedSize);
    // Neither reallocates within its storage; E stays zero but where the
    // writes went, and fresh storage is zero throughout.
    solvedCouplingStorage.reshape(eliminated, keptSize);
    new (&solvedCoupling) typename GrowOnlyMatrix<T>::View(solvedCouplingStorage.view());
    if (couplingStorage.reshape(eliminated, keptSize)) couplingWrites.clear();
    new (&coupling) typename GrowOnlyMatrix<T>::View(couplingStorage.view());
    eliminatedWork.resize(eliminated);
}

template <class T>
void SchurSystem<T>::setZero() {
    store.clear();
    keptMatrix.setZero();
    // In storage terms: a write may lie outside the current shape.
    for (const CouplingWrite &w : couplingWrites) couplingStorage.zeroBlock(w.row, w.col, w.rows, w.cols);
    couplingWrites.clear();
}

template <class T>
template <class U>
void SchurSystem<T>::addBlock(int row, int col, const BlockView<U> &m) {
    if (row < col) return;
    const int rows = int(m.rows()), cols = int(m.cols());
    // A block reaching outside the system would be written past the buffers.
    ORVANTA_ASSERT(col >= 0 && row + rows <= size && col + cols <= size, SCHUR_BLOCK_OUTSIDE_SYSTEM);
    if (row == col) {
        store.add(row, row, m);
    } else if (row < keptSize) {
        ORVANTA_ASSERT(row + rows <= keptSize, SCHUR_BLOCK_OUTSIDE_SYSTEM);
        addBlockInto(keptMatrix, row, col, m);
    } else if (col < keptSize) {
        ORVANTA_ASSERT(col + cols <= keptSize, SCHUR_BLOCK_OUTSIDE_SYSTEM);
        addBlockInto(coupling, row - keptSize, col, m);
        couplingWrites.push_back({row - keptSize, col, rows, cols});
    } else {
        // Only inside the nested group may two eliminated variables couple.
        store.add(row, col, m);
    }
}

template void SchurSystem<float>::resize(int, int, int);
template void SchurSystem<double>::resize(int, int, int);
template void SchurSystem<float>::setZero();
template void SchurSystem<double>::setZero();
template void SchurSystem<float>::addBlock<float>(int, int, const BlockView<float> &);
template void SchurSystem<float>::addBlock<double>(int, int, const BlockView<double> &);
template void SchurSystem<double>::addBlock<float>(int, int, const BlockView<float> &);
template void SchurSystem<double>::addBlock<double>(int, int, const BlockView<double> &);

} // namespace solver
