/*
 * Converts JSON arrays and objects into fixed-size vectors and matrices and vets recorded paths.
 * The array readers go through one checked accessor, so a short array throws instead of giving a
 * partly filled value.
 */
#include "replay/reader/json_values.h"

#include "util/base/error.h"

#include <stdexcept>

namespace replay {

const Json &element(const Json &array, std::size_t i) {
    // The library's const operator[] does not check the index, so reading past the end would be
    // undefined behaviour.
    if (!array.is_array() || i >= array.size()) throw std::out_of_range("invalid vector subscript");
    return array[i];
}

odometry::InputSample::Vector3 vector3(const Json &array) {
    return {element(array, 0).get<double>(), element(array, 1).get<double>(), element(array, 2).get<double>()};
}

odometry::InputSample::Vector3 vectorXyz(const Json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(), object.at("z").get<double>()};
}

odometry::InputSample::Matrix3 matrix3(const Json &rows) {
    odometry::InputSample::Matrix3 matrix{};
    for (std::size_t r = 0; r < 3; ++r) {
        const Json &row = element(rows, r);
        for (std::size_t c = 0; c < 3; ++c) matrix[r][c] = element(row, c).get<double>();
    }
    return matrix;
}

// A value that is not an object gives false, since find then returns end().
bool hasValue(const Json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

void checkInsideFolder(const std::string &relativePath, const char *what) {
    bool inside = !relativePath.empty() && relativePath[0] != '/' && relativePath[0] != '\\';
    // Any ".." component, with either separator.
    std::size_t start = 0;
    // Compares whole components: "a/../b" fails at its second one, while "a..b" passes.
    while (inside && start <= relativePath.size()) {
        std::size_t end = relativePath.find_first_of("/\\", start);
        if (end == std::string::npos) end = relativePath.size();
        if (relativePath.compare(start, end - start, "..") == 0 && end - start == 2) inside = false;
        start = end + 1;
    }
    if (!inside) util::throwError("Path `%s` of %s leaves the recording folder.", relativePath.c_str(), what);
}

} // namespace replay
