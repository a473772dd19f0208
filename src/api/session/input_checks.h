#ifndef ORVANTA_API_SESSION_INPUT_CHECKS_H
#define ORVANTA_API_SESSION_INPUT_CHECKS_H

// Guards for the caller's numbers: every value must be finite and, when the
// bound is above 0, at most that large in magnitude. `name` says which input
// or field failed. Values are checked in order; the first failure throws.

#include "orvanta/types.h"

#include <array>

namespace api {

// The bound every session input passes.
constexpr double INPUT_BOUND = 1e20;

using Matrix3d = std::array<std::array<double, 3>, 3>;

void checkFinite(const char *name, double value, double bound);
// Compared in single precision.
void checkFinite(const char *name, float value, float bound);
void checkFinite(const char *name, const orvanta::Vector3d &value, double bound);
void checkFinite(const char *name, const orvanta::Quaternion &value, double bound);
// Time, position, orientation.
void checkFinite(const char *name, const orvanta::Pose &value, double bound);
// Row by row.
void checkFinite(const char *name, const Matrix3d &value, double bound);

// A covariance must be symmetric and positive definite. Its values must have
// passed checkFinite already.
void checkCovariance(const char *name, const Matrix3d &covariance);

} // namespace api

#endif
