#ifndef ORVANTA_PYTHON_MATRIX_CONVERSIONS_H
#define ORVANTA_PYTHON_MATRIX_CONVERSIONS_H

// Square matrices of the native interface (std::arrays of rows) as Python
// values. Parameters of these types are read by pybind11's std::array
// conversion: any sequence of N sequences of N numbers.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace orvanta_python {

// A new C-ordered float64 array that owns a copy of the matrix; every element
// is written before Python sees it.
template <std::size_t N>
pybind11::array_t<double> matrixToArray(const std::array<std::array<double, N>, N> &matrix) {
    pybind11::array_t<double> array({N, N});
    auto out = array.template mutable_unchecked<2>();
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) out(r, c) = matrix[r][c];
    return array;
}

// A new list of N row lists of floats.
template <std::size_t N>
pybind11::list matrixToList(const std::array<std::array<double, N>, N> &matrix) {
    pybind11::list rows(N);
    for (std::size_t r = 0; r < N; ++r) {
        pybind11::list row(N);
        for (std::size_t c = 0; c < N; ++c) row[c] = pybind11::float_(matrix[r][c]);
        rows[r] = std::move(row);
    }
    return rows;
}

} // namespace orvanta_python

#endif
