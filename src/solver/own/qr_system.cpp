/*
 * Holds a block-sparse Jacobian as hashed columns of small inline blocks, with the residual kept
 * as one more column, and triangularises one column block at a time. Filling goes through
 * qrStoreBlock, which finds, recycles or appends a slot keyed by the block's first row. An
 * elimination lists the pivot column's rows, then per scalar step builds a unit vector w, reflects
 * the other columns, the residual and the rest of the pivot column by it, and writes the finished
 * pivot column directly. These steps share the scratch members reflection, targetSlots and
 * targetColumns, whose orders must agree. The readers copy the live blocks into dense or sparse
 * output and skip slots whose rowKey is -1.
 */
#include "solver/own/qr_system_impl.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace solver {

namespace {

// Below this squared norm a Householder vector is taken as degenerate.
constexpr double QR_DEGENERATE_SQUARED_NORM = 1e-6;

// Finds or makes the slot of `row` in `column`; `reuseFreed` takes the most
// recently freed slot first.
QRSystemImpl::Block &qrBlockSlot(QRSystemImpl::Column &column, int row, bool reuseFreed) {
    // The returned reference points into `column.blocks`, so a later append to the same column may
    // invalidate it. Code that needs a block for longer keeps its index instead.
    auto found = column.rowIndex.find(row);
    if (found != column.rowIndex.end()) return column.blocks[std::size_t(found->second)];
    int index;
    if (reuseFreed && !column.freeBlocks.empty()) {
        index = column.freeBlocks.back();
        column.freeBlocks.pop_back();
    } else {
        index = int(column.blocks.size());
        column.blocks.emplace_back();
    }
    column.rowIndex.emplace(row, index);
    return column.blocks[std::size_t(index)];
}

void qrStoreBlock(QRSystemImpl::Column &column, int row, std::int64_t rows, std::int64_t cols, const double *values,
                  bool reuseFreed) {
    // The coefficients live inline in the block.
    ORVANTA_ASSERT(rows >= 0 && cols >= 0 && rows * cols <= QRSystem::MAX_BLOCK_COEFFICIENTS, 882);
    QRSystemImpl::Block &block = qrBlockSlot(column, row, reuseFreed);
    block.rowKey = row;
    block.rows = rows;
    block.cols = cols;
    // Null `values` asks for a zero block. The fill is needed because a recycled slot still holds
    // the coefficients of the block that was freed.
    if (values) {
        std::copy(values, values + rows * cols, block.values.begin());
    } else {
        std::fill(block.values.begin(), block.values.begin() + rows * cols, 0.0);
    }
}

} // namespace

QRSystem::~QRSystem() = default;

std::unique_ptr<QRSystem> QRSystem::build() { return std::make_unique<QRSystemImpl>(); }

// Empties the column; it is not a test for emptiness. The free stack goes together with the
// blocks, since its entries are indices into them.
void QRSystemImpl::Column::empty() {
    rowIndex.clear();
    blocks.clear();
    freeBlocks.clear();
}

// Finds the column or makes one, taking the most recently freed slot first. Appending to `columns`
// may move them, so the reference holds only until another column is made.
QRSystemImpl::Column &QRSystemImpl::columnAt(int column) {
    auto found = columnIndex.find(column);
    if (found != columnIndex.end()) return columns[std::size_t(found->second)];
    int index;
    if (!freeColumns.empty()) {
        index = freeColumns.back();
        freeColumns.pop_back();
    } else {
        index = int(columns.size());
        columns.emplace_back();
    }
    columnIndex.emplace(column, index);
    return columns[std::size_t(index)];
}

// The slot that holds `column`, or -1 when there is none; unlike columnAt it creates nothing.
int QRSystemImpl::columnSlot(int column) const {
    auto found = columnIndex.find(column);
    return found == columnIndex.end() ? -1 : found->second;
}

void QRSystemImpl::setBlock(int row, int column, const Eigen::Ref<const Eigen::MatrixXd> &block) {
    ORVANTA_ASSERT(block.size() <= MAX_BLOCK_COEFFICIENTS, 882);
    // A contiguous block is stored straight from the caller's memory.
    if (block.outerStride() == block.rows() || block.cols() <= 1) {
        qrStoreBlock(columnAt(column), row, block.rows(), block.cols(), block.data(), true);
        return;
    }
    // The caller's columns have gaps between them, as when a 3 x 3 part of a 4-row matrix has
    // outer stride 4. Copying packs them, because qrStoreBlock reads rows * cols consecutive
    // values. The size check above must come first, as this matrix has a fixed capacity.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, MAX_BLOCK_COEFFICIENTS, MAX_BLOCK_COEFFICIENTS>
        copy = block;
    qrStoreBlock(columnAt(column), row, block.rows(), block.cols(), copy.data(), true);
}

void QRSystemImpl::setResidual(int row, const Eigen::Ref<const Eigen::VectorXd> &values) {
    ORVANTA_ASSERT(values.size() <= MAX_BLOCK_COEFFICIENTS, 882);
    // Stored as a block one column wide. Freed slots are not reused here, so after removals new
    // residual rows are appended until clear() empties the column.
    qrStoreBlock(residualColumn, row, values.size(), 1, values.data(), false);
}

void QRSystemImpl::gatherTargetSlots(Column &target, bool isResidual) {
    // Missing rows are filled in, so that the reflections find every block
    // of the pivot column's rows in the target.
    const std::int64_t width = isResidual ? 1 : target.width();
    for (const ReflectionPart &part : reflection) {
        auto found = target.rowIndex.find(part.rowKey);
        if (found == target.rowIndex.end()) {
            qrStoreBlock(target, part.rowKey, part.rows, width, nullptr, !isResidual);
            found = target.rowIndex.find(part.rowKey);
        }
        // An index is kept rather than a pointer, because filling in a later row may reallocate
        // the target's blocks.
        targetSlots.push_back(found->second);
    }
}

namespace {

// y ← y - 2 (w·y) w for the scalar columns [first, width) of one target
// column spread over `parts` blocks. Rows > 0 fixes every block's row count
// and Width > 0 the column's width (the common cases: 3 x 3 blocks and the
// residual's 3 x 1), so that the loops unroll; the order of the sums is the
// same in every instance.
template <int Rows, int Width>
void qrReflectColumns(const QRSystemImpl::ReflectionPart *reflection, std::size_t parts, QRSystemImpl::Column &target,
                      const int *slots, std::int64_t first, std::int64_t width) {
    // `s` holds one dot product per scalar column: exactly Width of them when the width is fixed,
    // otherwise the largest count a block with at least one row can have.
    constexpr int STORED = Width > 0 ? Width : QRSystem::MAX_BLOCK_COEFFICIENTS;
    if (Width > 0) width = Width;
    double s[STORED] = {};
    for (std::size_t k = 0; k < parts; ++k) {
        const QRSystemImpl::ReflectionPart &part = reflection[k];
        // The pivot part's row count also serves as the stride into the target block. Blocks with
        // the same row key must therefore have the same number of rows in every column, or the
        // wrong coefficients are combined.
        const std::int64_t rows = Rows > 0 ? Rows : part.rows;
        const double *y = target.blocks[std::size_t(slots[k])].values.data();
        for (std::int64_t i = first; i < width; ++i) {
            for (std::int64_t r = 0; r < rows; ++r) s[i] += part.w[std::size_t(r)] * y[i * rows + r];
        }
    }
    // The dot products must be complete over all parts before any y changes, hence two passes.
    // Doubling here turns the update below into y - 2 (w·y) w.
    for (std::int64_t i = first; i < width; ++i) s[i] *= 2;
    for (std::size_t k = 0; k < parts; ++k) {
        const QRSystemImpl::ReflectionPart &part = reflection[k];
        const std::int64_t rows = Rows > 0 ? Rows : part.rows;
        double *y = target.blocks[std::size_t(slots[k])].values.data();
        if constexpr (Rows > 0) {
            // w in locals, so that the stores into y need not reload it.
            double w[Rows > 0 ? Rows : 1];
            for (int r = 0; r < Rows; ++r) w[r] = part.w[std::size_t(r)];
            for (std::int64_t i = first; i < width; ++i) {
                for (int r = 0; r < Rows; ++r) y[i * Rows + r] -= s[i] * w[r];
            }
        } else {
            for (std::int64_t i = first; i < width; ++i) {
                for (std::int64_t r = 0; r < rows; ++r) y[i * rows + r] -= s[i] * part.w[std::size_t(r)];
            }
        }
    }
}

} // namespace

void QRSystemImpl::applyReflection(Column &target, std::int64_t width, std::int64_t firstScalar, const int *slots) {
    // Picks the unrolled instance that fits. When the pivot column's blocks do not all have three
    // rows, reflectionRows is not 3 and the general instance reads each part's own count.
    if (reflectionRows == 3 && width == 3 && firstScalar == 0) {
        qrReflectColumns<3, 3>(reflection.data(), reflection.size(), target, slots, 0, 3);
    } else if (reflectionRows == 3 && width == 1) {
        qrReflectColumns<3, 1>(reflection.data(), reflection.size(), target, slots, firstScalar, 1);
    } else if (reflectionRows == 3) {
        qrReflectColumns<3, 0>(reflection.data(), reflection.size(), target, slots, firstScalar, width);
    } else {
        qrReflectColumns<0, 0>(reflection.data(), reflection.size(), target, slots, firstScalar, width);
    }
}

void QRSystemImpl::startReflection(const Column &pivotColumn) {
    // Parts are listed in the storage order of the live blocks. makeReflection walks the blocks in
    // the same order to fill in w, and the gathered slots follow it too.
    reflection.clear();
    for (const Block &b : pivotColumn.blocks) {
        if (b.rowKey < 0) continue;
        ReflectionPart part;
        part.rowKey = b.rowKey;
        part.rows = b.rows;
        reflection.push_back(part);
    }
    reflectionRows = reflection.empty() ? 0 : reflection.front().rows;
    for (const ReflectionPart &part : reflection) {
        if (part.rows != reflectionRows) reflectionRows = 0;
    }
}

// For a remaining column (3, 4) with o = 3: t = 16, s = 25, m = -5 and q = 16 + 64 = 80, so w =
// (8, 4) / √80. Reflecting (3, 4) by it gives (-5, 0), and m is the new diagonal.
bool QRSystemImpl::makeReflection(const Column &pivotColumn, int row, int pivotIndex, int h, double &diagonal) {
    const Block &p = pivotColumn.blocks[std::size_t(pivotIndex)];
    double others = 0;
    for (const Block &b : pivotColumn.blocks) {
        if (b.rowKey < 0 || b.rowKey == row) continue;
        others += b.matrix().col(h).squaredNorm();
    }
    // Rows of the pivot block above h belong to finished steps and stay out of the norm. The other
    // blocks count in full, since none of their rows is finished.
    const double below = p.matrix().col(h).tail(p.rows - h - 1).squaredNorm();
    const double o = p.matrix()(h, h);
    const double s = others + below + o * o;
    const double t = others + below;
    // m takes the sign opposite to o, so that o - m adds magnitudes and loses no digits to
    // cancellation. It also makes q at least 2s, so a small q means that the whole remaining
    // column is small, diagonal included.
    const double m = o > 0 ? -std::sqrt(s) : std::sqrt(s);
    const double q = t + (o - m) * (o - m);
    if (q < QR_DEGENERATE_SQUARED_NORM) return false;
    const double inverseNorm = 1 / std::sqrt(q);

    // w = v / √q: in the pivot block zero above h, o - m at h and the
    // block's column below; elsewhere the column h of each block.
    std::size_t part = 0;
    for (const Block &b : pivotColumn.blocks) {
        if (b.rowKey < 0) continue;
        double *w = reflection[part++].w.data();
        for (std::int64_t r = 0; r < b.rows; ++r) w[r] = b.values[std::size_t(h * b.rows + r)] * inverseNorm;
        if (b.rowKey == row) {
            for (int r = 0; r < h; ++r) w[r] = 0;
            w[h] = (o - m) * inverseNorm;
        }
    }
    diagonal = m;
    return true;
}

void QRSystemImpl::gatherEveryTargetSlot(int pivotSlot) {
    targetSlots.clear();
    targetColumns.clear();
    // Filling in adds rows to the targets but no entries to columnIndex, so this iteration stays
    // valid. The map's order is unspecified, which is why targetColumns records the order used.
    for (const auto &entry : columnIndex) {
        if (entry.second == pivotSlot) continue;
        targetColumns.push_back(entry.second);
        gatherTargetSlots(columns[std::size_t(entry.second)], false);
    }
    // Residual and pivot column go last, in this order, because reflectTargets finds their slots
    // by position. The pivot column already has all these rows, so nothing is added to it.
    gatherTargetSlots(residualColumn, true);
    gatherTargetSlots(columns[std::size_t(pivotSlot)], false);
}

void QRSystemImpl::reflectTargets(Column &pivotColumn, int h) {
    const std::size_t parts = reflection.size();
    const int *slots = targetSlots.data();
    for (int c : targetColumns) {
        Column &target = columns[std::size_t(c)];
        applyReflection(target, target.width(), 0, slots);
        slots += parts;
    }
    applyReflection(residualColumn, 1, 0, slots);
    // `slots` now stands at the residual's run, and the pivot column's run follows it. Columns
    // before h are finished and column h is written by settlePivotColumn, so the reflection starts
    // at h + 1; in the last step of a square block it covers nothing.
    applyReflection(pivotColumn, pivotColumn.width(), h + 1, slots + parts);
}

// Must run after makeReflection has read column h. Writing the known result gives exact zeros
// where computing the reflection would leave rounding residue.
void QRSystemImpl::settlePivotColumn(Column &pivotColumn, int row, int pivotIndex, int h, double diagonal) {
    // The pivot block keeps its rows above h (earlier steps' results).
    for (Block &b : pivotColumn.blocks) {
        if (b.rowKey < 0 || b.rowKey == row) continue;
        b.matrix().col(h).setZero();
    }
    Block &pivot = pivotColumn.blocks[std::size_t(pivotIndex)];
    pivot.matrix()(h, h) = diagonal;
    pivot.matrix().col(h).tail(pivot.rows - h - 1).setZero();
}

void QRSystemImpl::removeEliminated(int row, int column, int pivotSlot) {
    const auto dropRow = [row](Column &c) {
        auto found = c.rowIndex.find(row);
        if (found == c.rowIndex.end()) return;
        c.freeBlocks.push_back(found->second);
        // Only the key is reset. The slot keeps its column count, which width() may still read
        // when this is the column's first slot.
        c.blocks[std::size_t(found->second)].rowKey = -1;
        c.rowIndex.erase(found);
    };
    // Free columns are visited as well, but their row index is empty and dropRow returns at once.
    for (Column &c : columns) dropRow(c);
    dropRow(residualColumn);
    freeColumns.push_back(pivotSlot);
    columns[std::size_t(pivotSlot)].empty();
    columnIndex.erase(column);
}

bool QRSystemImpl::eliminate(int row, int column, bool remove) {
    // A missing column or pivot block throws from at() here, before any coefficient has changed.
    const int pivotSlot = columnIndex.at(column);
    // This reference stays valid throughout, because an elimination fills in blocks but never adds
    // a column.
    Column &pivotColumn = columns[std::size_t(pivotSlot)];
    const int pivotIndex = pivotColumn.rowIndex.at(row);
    const std::int64_t pivotRows = pivotColumn.blocks[std::size_t(pivotIndex)].rows;
    // Each pivot row uses up one scalar column, so a pivot block with more rows than columns would
    // make step h read past its last column.
    ORVANTA_ASSERT(pivotRows <= pivotColumn.blocks[std::size_t(pivotIndex)].cols, 883);

    // The reflections of every step act on the pivot column's row blocks.
    startReflection(pivotColumn);
    for (int h = 0; h < pivotRows; ++h) {
        double diagonal = 0;
        if (!makeReflection(pivotColumn, row, pivotIndex, h, diagonal)) return false;
        // The targets' blocks at the pivot rows, looked up (and filled in)
        // once the first step is known not to be degenerate.
        if (h == 0) gatherEveryTargetSlot(pivotSlot);
        reflectTargets(pivotColumn, h);
        settlePivotColumn(pivotColumn, row, pivotIndex, h, diagonal);
    }
    // With a square pivot block the column is now zero outside the pivot row, so dropping both
    // leaves the equations of the other columns complete.
    if (remove) removeEliminated(row, column, pivotSlot);
    return true;
}

void QRSystemImpl::clear() {
    for (Column &c : columns) c.empty();
    residualColumn.empty();
    columnIndex.clear();
    // The stack is rebuilt from scratch, so that a slot freed earlier is not listed twice and
    // handed to two columns. With three columns it becomes 0, 1, 2, and the next new column takes
    // slot 2.
    freeColumns.clear();
    for (int i = 0; i < int(columns.size()); ++i) freeColumns.push_back(i);
}

const Eigen::VectorXd &QRSystemImpl::residual(int length) {
    if (residualBuffer.size() != length) residualBuffer.resize(length);
    // Rows without a residual block read as zero.
    residualBuffer.setZero();
    for (const Block &b : residualColumn.blocks) {
        if (b.rowKey < 0) continue;
        ORVANTA_ASSERT(b.rowKey + b.rows <= length, 884);
        residualBuffer.segment(b.rowKey, b.rows) = b.matrix().col(0);
    }
    return residualBuffer;
}

const Eigen::MatrixXd &QRSystemImpl::jacobian(int columnStart, int rows, int cols) {
    jacobianBuffer.resize(rows, cols);
    jacobianBuffer.setZero();
    for (const auto &entry : columnIndex) {
        const int key = entry.first;
        // Selection goes by a block's first column. With columnStart 3 and cols 6, keys 3 to 8 are
        // taken: a 3-wide block at key 6 lands at local column 3, while one at key 7 would end at
        // 7 and fail the assertion. A block that starts before columnStart is left out whole.
        if (key < columnStart || key >= columnStart + cols) continue;
        for (const Block &b : columns[std::size_t(entry.second)].blocks) {
            if (b.rowKey < 0) continue;
            ORVANTA_ASSERT(b.rowKey + b.rows <= rows && key - columnStart + b.cols <= cols, 885);
            jacobianBuffer.block(b.rowKey, key - columnStart, b.rows, b.cols) = b.matrix();
        }
    }
    return jacobianBuffer;
}

void QRSystemImpl::exportSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &vector) {
    // The dimensions come from the stored blocks: a 3-row block at row 6 gives at least 9 rows.
    // With no Jacobian blocks both counts stay 0.
    std::int64_t rowCount = 0, columnCount = 0;
    for (const auto &entry : columnIndex) {
        const Column &c = columns[std::size_t(entry.second)];
        columnCount = std::max(columnCount, entry.first + c.width());
        for (const Block &b : c.blocks) {
            if (b.rowKey >= 0) rowCount = std::max(rowCount, b.rowKey + b.rows);
        }
    }
    for (const Block &b : residualColumn.blocks) {
        // A residual row below every Jacobian row has no place in the vector.
        ORVANTA_ASSERT(b.rowKey < 0 || b.rowKey + b.rows <= rowCount, 886);
    }
    matrix.resize(Eigen::Index(rowCount), Eigen::Index(columnCount));
    for (const auto &entry : columnIndex) {
        for (const Block &b : columns[std::size_t(entry.second)].blocks) {
            if (b.rowKey < 0) continue;
            // Zeros inside a block are inserted as explicit entries too. insert() expects a
            // position not yet filled, so stored blocks must not overlap.
            for (std::int64_t j = 0; j < b.cols; ++j)
                for (std::int64_t i = 0; i < b.rows; ++i)
                    matrix.insert(Eigen::Index(b.rowKey + i), Eigen::Index(entry.first + j)) = b.matrix()(i, j);
        }
    }
    matrix.makeCompressed();
    vector.resize(Eigen::Index(rowCount));
    for (const Block &b : residualColumn.blocks) {
        if (b.rowKey < 0) continue;
        for (std::int64_t i = 0; i < b.rows; ++i) vector.insert(Eigen::Index(b.rowKey + i)) = b.values[std::size_t(i)];
    }
}

} // namespace solver
