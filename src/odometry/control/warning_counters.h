#ifndef ORVANTA_ODOMETRY_CONTROL_WARNING_COUNTERS_H
#define ORVANTA_ODOMETRY_CONTROL_WARNING_COUNTERS_H

// The two rate limits of repeated input warnings, kept per object (not per
// call site) so that every queue and stream reports on its own. Not thread
// safe: the owner's lock guards them.

#include <cstdint>

namespace odometry {

// Counts occurrences and reports at 1, f, f², ... for a growth factor f.
class GrowingWarningCount {
public:
    explicit GrowingWarningCount(std::uint64_t factor) : factor(factor) {}
    // Counts one occurrence; true when it is to be reported.
    bool countAndCheck() {
        ++count;
        if (count < nextReport) return false;
        nextReport *= factor;
        return true;
    }
    std::uint64_t value() const { return count; }

private:
    std::uint64_t factor;
    std::uint64_t count = 0;
    std::uint64_t nextReport = 1;
};

// Counts drops of a queue with a limit and reports at drops 1, limit + 1,
// 2·limit + 1, ...
class DropCount {
public:
    bool countAndCheck(std::uint64_t limit) {
        const bool due = limit == 0 || earlierDrops % limit == 0;
        ++earlierDrops;
        return due;
    }
    std::uint64_t value() const { return earlierDrops; }

private:
    std::uint64_t earlierDrops = 0;
};

} // namespace odometry

#endif
