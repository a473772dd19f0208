/*
 * Converts between Eigen matrices or vectors and JSON arrays. Reading checks the shape level by
 * level, from key to rows to columns to element, and throws at the first mismatch, so a partly
 * filled matrix is never returned. Indexing by (i, j) keeps the JSON row by row whatever order
 * Eigen stores the elements in.
 */
#include "util/io/json_matrix.h"

#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace util {

nlohmann::json matrix4ToJson(const Eigen::Matrix4d &matrix) {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        nlohmann::json row = nlohmann::json::array();
        for (int j = 0; j < 4; ++j) row.push_back(matrix(i, j));
        rows.push_back(std::move(row));
    }
    return rows;
}

template <int N>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json &json, const std::string &key) {
    // size() counts array elements and object members, 0 for null and 1 for
    // any other value, which is the count the messages report.
    if (!json.is_object() || !json.contains(key)) throwError("Json has no key: %s", key.c_str());
    // The const operator[] does not insert a missing key and is undefined for one, hence the
    // contains check first.
    const nlohmann::json &rows = json[key];
    if (rows.size() != std::size_t(N)) {
        throwError("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(), (unsigned long)rows.size());
    }
    // The size check has already turned away null and scalars, so what fails here is an object
    // with exactly N members.
    if (!rows.is_array()) throwError("Expected an array of rows in matrix `%s`.", key.c_str());
    Eigen::Matrix<double, N, N> matrix;
    for (int i = 0; i < N; ++i) {
        const nlohmann::json &row = rows[std::size_t(i)];
        if (row.size() != std::size_t(N)) {
            throwError("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, i, key.c_str(),
                       (unsigned long)row.size());
        }
        if (!row.is_array()) throwError("Expected an array in row #%d of matrix `%s`.", i, key.c_str());
        for (int j = 0; j < N; ++j) {
            const nlohmann::json &element = row[std::size_t(j)];
            if (!element.is_number()) {
                throwError("Expected a number at row #%d, col #%d of matrix `%s`.", i, j, key.c_str());
            }
            matrix(i, j) = element.get<double>();
        }
    }
    return matrix;
}

// The template body is visible only in this source file, so another N needs its own instantiation
// here and an extern declaration in the header.
template Eigen::Matrix<double, 3, 3> readJsonMatrix<3>(const nlohmann::json &, const std::string &);
template Eigen::Matrix<double, 4, 4> readJsonMatrix<4>(const nlohmann::json &, const std::string &);

Eigen::Vector3d vector3FromJson(const nlohmann::json &json) {
    if (!json.is_array()) throwError("Expected a JSON array of three numbers, got %s.", json.type_name());
    // Checked first because indexing a const JSON array past its end is undefined.
    if (json.size() < 3) throw std::out_of_range("invalid vector subscript");
    return Eigen::Vector3d(json[0].get<double>(), json[1].get<double>(), json[2].get<double>());
}

} // namespace util
