#ifndef ORVANTA_SOLVER_OWN_QR_SYSTEM_IMPL_H
#define ORVANTA_SOLVER_OWN_QR_SYSTEM_IMPL_H

// The storage of the QR system: columns of inline blocks, recycled through
// free stacks so that repeated fills of one shape allocate nothing.

#include "solver/own/qr_system.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <vector>

namespace solver {

class QRSystemImpl : public QRSystem {
public:
    struct Block {
        int rowKey = -1; // -1: a free slot
        std::array<double, MAX_BLOCK_COEFFICIENTS> values{}; // column-major
        std::int64_t rows = 0;
        std::int64_t cols = 0;

        Eigen::Map<Eigen::MatrixXd> matrix() { return Eigen::Map<Eigen::MatrixXd>(values.data(), rows, cols); }
        Eigen::Map<const Eigen::MatrixXd> matrix() const {
            return Eigen::Map<const Eigen::MatrixXd>(values.data(), rows, cols);
        }
    };

    struct Column {
        absl::flat_hash_map<int, int> rowIndex;
        std::vector<Block> blocks;
        std::vector<int> freeBlocks;

        // The column count of the first stored block.
        std::int64_t width() const { return blocks.empty() ? 0 : blocks.front().cols; }
        void empty();
    };

    // One row block's part of the unit reflection vector w of a step.
    struct ReflectionPart {
        int rowKey = -1;
        std::int64_t rows = 0;
        std::array<double, MAX_BLOCK_COEFFICIENTS> w{};
    };

    void setBlock(int row, int column, const Eigen::Ref<const Eigen::MatrixXd> &block) override;
    void setResidual(int row, const Eigen::Ref<const Eigen::VectorXd> &values) override;
    bool eliminate(int row, int column, bool remove) override;
    void clear() override;
    const Eigen::VectorXd &residual(int length) override;
    const Eigen::MatrixXd &jacobian(int columnStart, int rows, int columns) override;
    void exportSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &vector) override;

    // For tests of the recycling.
    const std::vector<int> &freeColumnStack() const { return freeColumns; }
    int columnSlot(int column) const;

private:
    Column &columnAt(int column);

    // Appends the slots of `target`'s blocks at the pivot column's rows,
    // creating zero blocks where it has none.
    void gatherTargetSlots(Column &target, bool isResidual);
    // Reflects the scalar columns of `target` from `firstScalar` on by the
    // step's vector w (in `reflection`); `slots` from gatherTargetSlots.
    void applyReflection(Column &target, std::int64_t width, std::int64_t firstScalar, const int *slots);

    // The steps of eliminate. One part of `reflection` per row block of the
    // pivot column.
    void startReflection(const Column &pivotColumn);
    // Step h's vector w into `reflection` and the new diagonal entry; false
    // when the step is degenerate.
    bool makeReflection(const Column &pivotColumn, int row, int pivotIndex, int h, double &diagonal);
    // The slots at the pivot rows of every other column, the residual and
    // the pivot column, in the order reflectTargets reads them.
    void gatherEveryTargetSlot(int pivotSlot);
    void reflectTargets(Column &pivotColumn, int h);
    // Column h of the pivot column after its reflection: the diagonal entry
    // alone.
    void settlePivotColumn(Column &pivotColumn, int row, int pivotIndex, int h, double diagonal);
    // Frees the pivot row's blocks in every column and the pivot column.
    void removeEliminated(int row, int column, int pivotSlot);

    Eigen::VectorXd residualBuffer;
    Eigen::MatrixXd jacobianBuffer;
    absl::flat_hash_map<int, int> columnIndex;
    std::vector<Column> columns;
    Column residualColumn;
    std::vector<int> freeColumns;
    // Scratch of one elimination step, kept for its storage.
    std::vector<ReflectionPart> reflection;
    std::vector<int> targetSlots;
    std::vector<int> targetColumns;
    std::int64_t reflectionRows = 0; // the row count shared by every part, else 0
};

} // namespace solver

#endif
