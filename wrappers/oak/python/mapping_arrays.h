#ifndef ORVANTA_PYTHON_MAPPING_ARRAYS_H
#define ORVANTA_PYTHON_MAPPING_ARRAYS_H

// Packed rows of three (positions, normals, colours, face indices) as new
// numpy arrays that own a copy of the rows.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvanta_python {

// `rows` rows of three from `data`, copied in one block. Null data means the
// data does not exist, whatever `rows` says: the array then has no rows, so
// that no caller ever reads memory nothing was written into.
template <class Element>
pybind11::array_t<Element> packedRowsToArray(const Element *data, std::size_t rows) {
    if (!data) rows = 0;
    if (rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("Orvanta error: too many rows for one array");
    }
    pybind11::array_t<Element> array({static_cast<pybind11::ssize_t>(rows), pybind11::ssize_t(3)});
    if (rows > 0) std::memcpy(array.mutable_data(), data, rows * 3 * sizeof(Element));
    return array;
}

} // namespace orvanta_python

#endif
