/*
 * Keeps one process-wide tally; relaxed order suffices because the count publishes no other data.
 */
#include "util/base/data_warnings.h"

#include <atomic>

namespace util {
namespace {

std::atomic<std::uint64_t> dataWarnings{0};

} // namespace

void countDataWarning() { dataWarnings.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t dataWarningCount() { return dataWarnings.load(std::memory_order_relaxed); }

} // namespace util
