#ifndef ORVANTA_UTIL_BASE_CAPPED_WARNING_H
#define ORVANTA_UTIL_BASE_CAPPED_WARNING_H

// A warning that bad input may repeat thousands of times: the first few are
// printed, the last of them with a note that further ones are only counted,
// and the count of all is printed when the object goes away. Not thread
// safe: the owner's lock guards it.

#include <cstddef>
#include <string>

namespace util {

class CappedWarning {
public:
    // Whether the object prints the count of all when it goes away, or its
    // owner reports the count elsewhere (a summary line).
    enum class ClosingCount { PRINTED, LEFT_TO_THE_OWNER };

    // `kind` names the warnings in the note and the closing count ("large
    // time gaps between IMU samples").
    explicit CappedWarning(std::string kind, std::size_t shown = 10, ClosingCount closing = ClosingCount::PRINTED);
    ~CappedWarning();
    CappedWarning(const CappedWarning &) = delete;
    CappedWarning &operator=(const CappedWarning &) = delete;

    // Counts one occurrence; prints `message` while fewer than `shown` were.
    void report(const std::string &message);
    std::size_t count() const { return occurrences; }

private:
    std::string kind;
    std::size_t shown;
    ClosingCount closing;
    std::size_t occurrences = 0;
};

} // namespace util

#endif
