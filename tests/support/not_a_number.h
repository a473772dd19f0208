/*
 * A quiet NaN for tests; it compares unequal even to itself.
 */
#ifndef ORVANTA_TESTS_SUPPORT_NOT_A_NUMBER_H
#define ORVANTA_TESTS_SUPPORT_NOT_A_NUMBER_H

#include <limits>

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

#endif
