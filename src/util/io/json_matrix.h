#ifndef ORVANTA_UTIL_IO_JSON_MATRIX_H
#define ORVANTA_UTIL_IO_JSON_MATRIX_H

// Square matrices in JSON as arrays of rows: [[m00, m01, ...], [m10, ...], ...].

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace util {

// A 4x4 matrix as four JSON arrays of four floating-point numbers.
nlohmann::json matrix4ToJson(const Eigen::Matrix4d &matrix);

// The NxN matrix stored under the key of a JSON object (N is 3 or 4). Fails
// with "Json has no key: %s", "Expected %d rows in matrix `%s`, got %lu." or
// "Expected %d cols in row #%d of matrix `%s`, got %lu."; an object where an
// array is expected and an element that is not a number fail too.
template <int N = 4>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json &json, const std::string &key);

extern template Eigen::Matrix<double, 3, 3> readJsonMatrix<3>(const nlohmann::json &, const std::string &);
extern template Eigen::Matrix<double, 4, 4> readJsonMatrix<4>(const nlohmann::json &, const std::string &);

// Elements 0, 1 and 2 of a JSON array as x, y, z; further elements are
// ignored. A shorter array fails with std::out_of_range "invalid vector
// subscript", a non-number element with the JSON library's type error.
Eigen::Vector3d vector3FromJson(const nlohmann::json &json);

// The 3x3 reader under the name some callers use.
inline Eigen::Matrix3d readJsonMatrixByString(const nlohmann::json &json, const std::string &key) {
    return readJsonMatrix<3>(json, key);
}

} // namespace util

#endif
