#ifndef ORVANTA_UTIL_TIMING_TIME_STATISTICS_H
#define ORVANTA_UTIL_TIMING_TIME_STATISTICS_H

// Named duration statistics for diagnostics: a running total and count per
// name and, when history is kept, every value and one sum per iteration of
// the caller's main loop. One instance may be fed from several threads.

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace util {

class TimeStatistics {
public:
    struct Total {
        double total = 0.0;
        double count = 0.0;
    };

    TimeStatistics(const std::string &name, bool keepHistory);

    // Adds a value (seconds for durations) under a name.
    void add(const std::string &name, double value);
    // Ends one iteration of the caller's loop.
    void nextIteration();

    // Snapshots of the collected values, taken under the lock.
    const std::string &name() const { return instanceName; }
    bool keepsHistory() const { return keepHistory; }
    double iterationCount() const;
    std::vector<std::string> names() const; // sorted
    std::optional<double> lastValue(const std::string &name) const;
    Total total(const std::string &name) const; // {0, 0} for an unknown name
    std::vector<double> history(const std::string &name) const;
    // One sum per iteration since the name first appeared; the last element
    // is the current iteration. Lists of different names align at their ends.
    std::vector<double> iterationTotals(const std::string &name) const;

    // A readable summary: per name its count, total and mean and, when history
    // is kept, the quantiles 0, 0.25, 0.5, 0.75, 0.9, 0.99 and 1 of its values.
    std::string report() const;

private:
    absl::flat_hash_map<std::string, double> lastValues;
    absl::flat_hash_map<std::string, Total> totals;
    absl::flat_hash_map<std::string, std::vector<double>> historyValues;
    absl::flat_hash_map<std::string, std::vector<double>> iterationSums;
    double iterations = 0.0;
    mutable std::mutex mutex;
    const bool keepHistory;
    const std::string instanceName;
};

// The process-wide instances, one per component family. They exist only when
// timing is switched on; components skip a missing one.
enum class TimingSlot {
    VIO_FUNCTIONS, // "VIO functions"
    VIO_TOTAL, // "VIO total"
    EXTRA_OVERLAPPING, // "Extra (overlapping)"
    SLAM, // "SLAM"
    RECONSTRUCTION, // "Reconstruction"
    AUTO_EXPOSURE, // "Auto exposure"
    VPS, // "VPS"
};
constexpr int TIMING_SLOT_COUNT = 7;

// Adds the seconds from its construction to its destruction under a name;
// does nothing when there are no statistics (timing switched off). Names of
// at most 15 characters fit std::string's inline buffer, so timing a stage
// of the per-frame path allocates nothing once the name is known.
class ScopedTiming {
public:
    ScopedTiming(TimeStatistics *statistics, const char *name);
    // Into the process-wide instance of the slot, when there is one.
    ScopedTiming(TimingSlot slot, const char *name);
    ~ScopedTiming();
    ScopedTiming(const ScopedTiming &) = delete;
    ScopedTiming &operator=(const ScopedTiming &) = delete;

private:
    TimeStatistics *statistics;
    const char *name;
    std::chrono::steady_clock::time_point start;
};

const char *timingSlotName(TimingSlot slot);

// The instance in the slot, or null.
TimeStatistics *timeStatistics(TimingSlot slot);

// Fills every slot with a new instance named after it, replacing (and
// destroying) earlier ones. Call before the threads that read the slots run.
void createTimeStatistics(bool keepHistory);

// Empties every slot.
void clearTimeStatistics();

} // namespace util

#endif
