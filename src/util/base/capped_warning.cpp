/*
 * Prints the first occurrences of a warning and counts the rest, for a total at destruction.
 */
#include "util/base/capped_warning.h"

#include "util/base/error.h"

#include <utility>

namespace util {

CappedWarning::CappedWarning(std::string kind, std::size_t shown, ClosingCount closing)
    : kind(std::move(kind)), shown(shown), closing(closing) {}

CappedWarning::~CappedWarning() {
    if (closing == ClosingCount::PRINTED && occurrences > shown)
        warn("%zu %s in all (the first %zu shown).", occurrences, kind.c_str(), shown);
}

void CappedWarning::report(const std::string &message) {
    ++occurrences;
    // With `shown` 10, the tenth report prints its message and the note; with 0, no message is
    // printed at all.
    if (occurrences > shown) return;
    warn("%s", message.c_str());
    if (occurrences == shown) warn("Further %s are counted, not shown.", kind.c_str());
}

} // namespace util
