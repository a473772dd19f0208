/*
 * Rejects bad caller numbers by throwing an error that carries the offending value and the input's
 * name. The checkFinite overloads for composite types break them into scalars that end in
 * checkValue. checkCovariance judges a whole matrix in three steps, determinant, symmetry and
 * Cholesky factorisation, and puts the matrix into its error text.
 */
#include "api/session/input_checks.h"

#include "util/base/error.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace api {
namespace {

// The finite test comes first because a NaN compares false with the bound and would pass the
// second test. A value equal to the bound passes, and a bound of 0 or less turns the size test
// off.
template <class T>
void checkValue(const char *name, T value, T bound) {
    if (!std::isfinite(value)) {
        util::throwError("Got non-finite floating point input `%f` (%s).", static_cast<double>(value), name);
    }
    if (bound > 0 && std::abs(value) > bound) {
        util::throwError("Got unexpectedly large floating point input `%f` (%s).", static_cast<double>(value), name);
    }
}

// The first snprintf call measures and the second writes. The extra byte takes the terminating
// null and is popped afterwards.
std::string matrixText(const Matrix3d &m) {
    const char *format = "[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]";
    const int length = std::snprintf(nullptr, 0, format, m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0],
                                     m[2][1], m[2][2]);
    ORVANTA_ASSERT(length >= 0, 88);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0],
                  m[2][1], m[2][2]);
    text.pop_back();
    return text;
}

Eigen::Matrix3d checkedInputToEigen(const Matrix3d &m) {
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
    return result;
}

} // namespace

void checkFinite(const char *name, double value, double bound) { checkValue(name, value, bound); }

// Both arguments must be float: with a float value and a double bound, neither scalar overload is
// the better match and the call doesn't compile.
void checkFinite(const char *name, float value, float bound) { checkValue(name, value, bound); }

void checkFinite(const char *name, const orvanta::Vector3d &value, double bound) {
    for (double v : {value.x, value.y, value.z}) checkValue(name, v, bound);
}

void checkFinite(const char *name, const orvanta::Quaternion &value, double bound) {
    for (double v : {value.x, value.y, value.z, value.w}) checkValue(name, v, bound);
}

void checkFinite(const char *name, const orvanta::Pose &value, double bound) {
    checkValue(name, value.time, bound);
    checkFinite(name, value.position, bound);
    checkFinite(name, value.orientation, bound);
}

void checkFinite(const char *name, const Matrix3d &value, double bound) {
    for (const auto &row : value)
        for (double v : row) checkValue(name, v, bound);
}

void checkCovariance(const char *name, const Matrix3d &covariance) {
    const Eigen::Matrix3d m = checkedInputToEigen(covariance);
    // A NaN determinant would compare false here and slip through, hence the need for finite
    // values beforehand.
    if (m.determinant() <= 0) {
        util::throwError("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
                         matrixText(covariance).c_str(), name);
    }
    // Each row holds the indices of an element below the diagonal and of its mirror: {2, 1, 1, 2}
    // compares [2][1] with [1][2].
    const int pairs[3][4] = {{1, 0, 0, 1}, {2, 0, 0, 2}, {2, 1, 1, 2}};
    for (const auto &p : pairs) {
        const double a = covariance[p[0]][p[1]];
        const double b = covariance[p[2]][p[3]];
        // For example, 2000 and 2000.001 differ by 0.001 and pass under a tolerance of about
        // 0.002, while 0.5 and 0.500002 fail against the floor of 1e-6.
        const double tolerance = std::max(std::max(a, b), 1.0) * 1e-6;
        if (std::abs(a - b) > tolerance) {
            util::throwError("Got invalid covariance matrix %s (not symmetric: abs(%f - %f) > %f) (%s).",
                             matrixText(covariance).c_str(), a, b, tolerance, name);
        }
    }
    // A positive determinant alone admits indefinite matrices such as
    // diag(-1, -1, 1); a covariance must be positive definite.
    const Eigen::Matrix3d symmetric = 0.5 * (m + m.transpose());
    // llt() reads just the lower triangle, so averaging with the transpose lets both halves count.
    // It fails when a pivot isn't positive.
    if (symmetric.llt().info() != Eigen::Success) {
        util::throwError("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
                         matrixText(covariance).c_str(), name);
    }
}

} // namespace api
