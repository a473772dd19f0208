#ifndef ORVANTA_SOLVER_OWN_SCHUR_SYSTEM_H
#define ORVANTA_SOLVER_OWN_SCHUR_SYSTEM_H

// The members of the dense Schur matrix and the numerical steps on them:
// filing blocks, folding the eliminated variables in, back-substitution,
// the reduced solve and dense marginal systems.

#include "solver/own/grow_only_matrix.h"
#include "solver/own/nested_block_store.h"
#include "solver/own/schur_matrix.h"

#include <Eigen/Cholesky>

namespace solver {

// Internal-error code of a right-hand side or solution of the wrong length.
constexpr int SCHUR_VECTOR_LENGTH_MISMATCH = 1406;
constexpr int SCHUR_SIZES_INVALID = 1407;
constexpr int SCHUR_BLOCK_OUTSIDE_SYSTEM = BLOCK_OUTSIDE_SYSTEM;

template <class T>
struct SchurSystem {
    int size = 0, keptSize = 0;
    NestedBlockStore<T> store;
    MatrixX<T> keptMatrix; // S: couplings between kept variables, strictly lower
    MatrixX<T> schurMatrix; // reduced matrix
    VectorX<T> keptVector;
    double damping = 0;
    VectorX<T> eliminatedVector;
    VectorX<T> trailingSolvedVector, rangeVector;
    MatrixX<T> trailingSolvedCoupling, rangeMatrix;
    Eigen::LDLT<MatrixX<T>, Eigen::Lower> keptLdlt;
    Eigen::LDLT<MatrixX<T>, Eigen::Lower> trailingLdlt;
    // (damped D_e)^-1 E and E (eliminated rows by kept columns), as views
    // of storage that only grows; each is re-pointed by resize.
    GrowOnlyMatrix<T> solvedCouplingStorage, couplingStorage;
    typename GrowOnlyMatrix<T>::View solvedCoupling{nullptr, 0, 0, Eigen::OuterStride<>(1)};
    typename GrowOnlyMatrix<T>::View coupling{nullptr, 0, 0, Eigen::OuterStride<>(1)};
    // E is mostly zeros: the blocks filed into it since it was last zeroed
    // (row among the eliminated variables, column, rows, columns), so that
    // zeroing and finding a block's kept columns touch only those.
    struct CouplingWrite {
        int row, col, rows, cols;
    };
    std::vector<CouplingWrite> couplingWrites;
    // Where the writes of each eliminated row start (by their row, stable).
    std::vector<int> couplingWriteStarts;
    std::vector<CouplingWrite> sortedCouplingWrites;
    std::vector<int> couplingWriteFill;
    MatrixX<T> dampedBlock;
    VectorX<T> eliminatedWork;
    // Fold scratch: the kept columns an eliminated block couples with.
    std::vector<int> foldColumns;
    // Every eliminated block's fold columns in walk order, and where each
    // block's list ends.
    std::vector<int> foldColumnList, foldColumnEnds;
    std::vector<T> foldBuffer;
    // A map point's fold: its coupling rows laid out row after row, and
    // where each run of consecutive fold columns ends.
    std::vector<T> foldRowBuffer;
    std::vector<int> foldRuns;
    std::vector<T> solveBuffer; // columns of a large block's batched solve
    SmallBlock<T> smallInverse;

    void resize(int size, int keptSize, int nestedSize);
    void setZero();
    template <class U>
    void addBlock(int row, int col, const BlockView<U> &block);
    // Fills the reduced system from the stored blocks and rhs.
    template <class U>
    bool reduce(const VectorX<U> &rhs);
    // Folds every eliminated block into the reduced system (damped by
    // lambda); the kept diagonal blocks are placed, damped alike.
    bool marginalize(T lambda);
    // Only right after marginalize with the same lambda: it reuses the fold
    // columns and the nested block's factors that marginalize left.
    bool backsubstitute(T lambda);
    template <class X, class U>
    bool solve(VectorX<X> &x, const VectorX<U> &rhs);
    template <class U, class V>
    bool marginalizeRange(const VectorX<U> &rhs, int first, int count, MatrixX<V> &out, VectorX<V> &outRhs);
    void debugDump(bool useDamping, const Eigen::VectorXd &rhs, Eigen::MatrixXd *hessian, Eigen::MatrixXd *schur,
                   Eigen::VectorXd *kept);

private:
    using BlockSolver = typename NestedBlockStore<T>::Solver;
    // The steps of marginalize for one block of the walk; i is an eliminated
    // block's first row among the eliminated variables, p its size.
    void placeKeptBlock(int key, const MatrixX<T> &block, T lambda);
    bool foldEliminatedBlock(int i, const MatrixX<T> &block, BlockSolver &solver, T lambda);
    // (D_e⁻¹E) in the columns of foldColumns.
    void solveCoupling(int i, int p, BlockSolver &solver);
    void foldEveryKeptColumn(int i, int p);
    void foldSelectedKeptColumns(int i, int p);
    // Sorts the coupling writes by row, for findFoldColumns.
    void indexCouplingWrites();
    // The kept columns the block of rows [i, i + p) couples with, ascending.
    void findFoldColumns(int i, int p);
};

} // namespace solver

#endif
