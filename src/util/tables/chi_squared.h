#ifndef ORVANTA_UTIL_TABLES_CHI_SQUARED_H
#define ORVANTA_UTIL_TABLES_CHI_SQUARED_H

// 0.95 quantiles of the chi-squared distribution: entry k is the value a
// chi-squared variable with k degrees of freedom stays below with probability
// 0.95, for k = 1 ... 200; entry 0 is 0. The outlier tests of the filters
// compare their statistic with the entry of its degrees of freedom.

#include <cstddef>
#include <vector>

namespace util {

constexpr std::size_t CHI_SQUARED_MAX_DEGREES_OF_FREEDOM = 200;

extern const std::vector<double> chiSquared95Quantiles;
// The same table under the name the filter code uses.
extern const std::vector<double> &chiSquared95;

// Bounds-checked entry: above 200 degrees of freedom fails with
// std::out_of_range "invalid vector subscript".
double chiSquared95Quantile(std::size_t degreesOfFreedom);

} // namespace util

#endif
