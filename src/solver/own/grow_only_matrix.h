#ifndef ORVANTA_SOLVER_OWN_GROW_ONLY_MATRIX_H
#define ORVANTA_SOLVER_OWN_GROW_ONLY_MATRIX_H

// A dense column-major matrix over storage that only grows. Its column
// stride is the most rows asked for so far (with some headroom), so a new
// shape within the storage neither reallocates nor moves a coefficient:
// whatever was zero stays zero. The window's Schur coupling changes shape
// with nearly every solve (the point count does), and a plain matrix then
// reallocated megabytes and had to be zeroed whole.

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace solver {

template <class T>
class GrowOnlyMatrix {
public:
    using View = Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>, 0, Eigen::OuterStride<>>;

    GrowOnlyMatrix() = default;
    // A copy's view would point into the original's storage.
    GrowOnlyMatrix(const GrowOnlyMatrix &) = delete;
    GrowOnlyMatrix &operator=(const GrowOnlyMatrix &) = delete;

    // Sets the shape; true when the storage was replaced, which leaves every
    // coefficient zero. Otherwise the coefficients keep their places.
    bool reshape(int rows, int cols) {
        shapeRows = rows;
        shapeCols = cols;
        if (rows <= columnStride && std::size_t(cols) * std::size_t(columnStride) <= storage.size()) return false;
        // Headroom in both directions, so that a slowly growing window
        // reallocates a few times, not at every solve.
        const int stride = std::max(columnStride, rows + rows / 4);
        const std::size_t columns =
            std::max(std::size_t(cols + cols / 4), columnStride > 0 ? storage.size() / std::size_t(columnStride) : 0);
        storage.assign(std::size_t(stride) * columns, T(0));
        columnStride = stride;
        return true;
    }

    // The current shape over the storage; valid until the next reshape.
    View view() { return View(storage.data(), shapeRows, shapeCols, Eigen::OuterStride<>(std::max(columnStride, 1))); }

    // Zeroes a block given in the coordinates of any shape since the last
    // replacement of the storage (the stride has not changed since).
    void zeroBlock(int row, int col, int rows, int cols) {
        for (int c = col; c < col + cols; ++c) {
            std::fill_n(storage.data() + std::size_t(c) * std::size_t(columnStride) + std::size_t(row), rows, T(0));
        }
    }

    int stride() const { return columnStride; }
    std::size_t capacity() const { return storage.size(); }

private:
    std::vector<T> storage;
    int columnStride = 0;
    int shapeRows = 0, shapeCols = 0;
};

} // namespace solver

#endif
