#ifndef ORVANTA_UTIL_MATH_SCRATCH_MATRIX_H
#define ORVANTA_UTIL_MATH_SCRATCH_MATRIX_H

// Work matrices whose storage only grows. An Eigen::MatrixXd frees and
// allocates whenever its element count changes, which the filter's updates do
// on every measurement of another length; these keep the largest buffer seen
// and hand out column-major views of the asked shape. The buffer has Eigen's
// own alignment, so the views take the same kernels and give the same bits as
// a MatrixXd of that shape.

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace util {

class ScratchMatrix {
public:
    using View = Eigen::Map<Eigen::MatrixXd, Eigen::AlignedMax>;
    using ConstView = Eigen::Map<const Eigen::MatrixXd, Eigen::AlignedMax>;
    using VectorView = Eigen::Map<Eigen::VectorXd, Eigen::AlignedMax>;

    // The view of the given shape; what it holds is undefined.
    View resize(Eigen::Index rows, Eigen::Index cols) {
        const std::size_t size = static_cast<std::size_t>(rows * cols);
        if (storage.size() < size) storage.resize(size);
        rowCount = rows;
        colCount = cols;
        return view();
    }

    // A column vector of the given length, typed as one (products with it
    // take the matrix-vector kernels, as with an Eigen::VectorXd).
    VectorView vector(Eigen::Index size) { return VectorView(resize(size, 1).data(), size); }

    // The current elements, column after column, as one vector.
    VectorView vector() { return VectorView(storage.data(), rowCount * colCount); }

    View setZero(Eigen::Index rows, Eigen::Index cols) {
        View v = resize(rows, cols);
        v.setZero();
        return v;
    }

    // Storage for at least this many elements, allocated now.
    void reserve(Eigen::Index size) {
        if (storage.size() < static_cast<std::size_t>(size)) storage.resize(static_cast<std::size_t>(size));
    }

    View view() { return View(storage.data(), rowCount, colCount); }
    ConstView view() const { return ConstView(storage.data(), rowCount, colCount); }
    Eigen::Index rows() const { return rowCount; }
    Eigen::Index cols() const { return colCount; }

    void swap(ScratchMatrix &other) noexcept {
        storage.swap(other.storage);
        std::swap(rowCount, other.rowCount);
        std::swap(colCount, other.colCount);
    }

private:
    std::vector<double, Eigen::aligned_allocator<double>> storage;
    Eigen::Index rowCount = 0;
    Eigen::Index colCount = 0;
};

} // namespace util

#endif
