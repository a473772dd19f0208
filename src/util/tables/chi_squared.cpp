/*
 * Binds the second name of the quantile table and offers a bounds-checked lookup.
 */
#include "util/tables/chi_squared.h"

#include "util/base/checked_access.h"

namespace util {

const std::vector<double> &chiSquared95 = chiSquared95Quantiles;

double chiSquared95Quantile(std::size_t degreesOfFreedom) { return at(chiSquared95Quantiles, degreesOfFreedom); }

} // namespace util
