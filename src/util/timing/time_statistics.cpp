/*
 * Collects named durations and reports them. A ScopedTiming reads a steady clock when it starts
 * and ends, and adds the elapsed seconds to a TimeStatistics, whose maps are guarded by a mutex.
 * The instances sit in process-wide slots; while a slot is empty, a ScopedTiming made from it does
 * nothing. A per-thread stack of names lets currentTimingStage tell which timing is innermost.
 * Timings hold a plain pointer, so they must end before their instance is replaced or cleared.
 */
#include "util/timing/time_statistics.h"
#include "util/timing/timing_stage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

namespace util {

TimeStatistics::TimeStatistics(const std::string &name, bool keepHistory)
    : keepHistory(keepHistory), instanceName(name) {}

void TimeStatistics::add(const std::string &name, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    lastValues[name] = value;
    Total &sum = totals[name];
    sum.total += value;
    sum.count += 1.0;
    if (!keepHistory) return;
    historyValues[name].push_back(value);
    std::vector<double> &perIteration = iterationSums[name];
    // A name's list starts at the iteration of its first value: after two nextIteration calls, a
    // new name still begins with one entry.
    if (perIteration.empty()) perIteration.push_back(0.0);
    perIteration.back() += value;
}

void TimeStatistics::nextIteration() {
    std::lock_guard<std::mutex> lock(mutex);
    iterations += 1.0;
    if (!keepHistory) return;
    // Opens a new sum for the names known so far, so a name that gets no value in an iteration
    // shows 0 there.
    for (auto &entry : iterationSums) entry.second.push_back(0.0);
}

double TimeStatistics::iterationCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return iterations;
}

std::vector<std::string> TimeStatistics::names() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> result;
    result.reserve(totals.size());
    for (const auto &entry : totals) result.push_back(entry.first);
    // Gives the report a fixed order, whatever order the map has.
    std::sort(result.begin(), result.end());
    return result;
}

std::optional<double> TimeStatistics::lastValue(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = lastValues.find(name);
    if (it == lastValues.end()) return std::nullopt;
    return it->second;
}

TimeStatistics::Total TimeStatistics::total(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = totals.find(name);
    return it == totals.end() ? Total{} : it->second;
}

std::vector<double> TimeStatistics::history(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = historyValues.find(name);
    return it == historyValues.end() ? std::vector<double>{} : it->second;
}

std::vector<double> TimeStatistics::iterationTotals(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = iterationSums.find(name);
    return it == iterationSums.end() ? std::vector<double>{} : it->second;
}

// Takes no lock itself, because names, total and history each lock the mutex, which must not be
// locked twice by one thread. Values added meanwhile may show in one part of the report and not in
// another.
std::string TimeStatistics::report() const {
    std::string text = instanceName + "\n";
    for (const std::string &name : names()) {
        Total sum = total(name);
        char line[512];
        std::snprintf(line, sizeof(line), "  %s: count %.0f, total %g, mean %g", name.c_str(), sum.count, sum.total,
                      sum.count > 0 ? sum.total / sum.count : 0.0);
        text += line;
        std::vector<double> values = history(name);
        if (!values.empty()) {
            std::sort(values.begin(), values.end());
            text += ", quantiles";
            for (double q : {0.0, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0}) {
                // Nearest rank without interpolation: with 5 values, q = 0.9 gives 3.6 and so
                // index 4, the largest.
                std::size_t index = static_cast<std::size_t>(std::lround(q * double(values.size() - 1)));
                std::snprintf(line, sizeof(line), " %g", values[index]);
                text += line;
            }
        }
        text += "\n";
    }
    return text;
}

namespace {

// The names of the ScopedTimings alive on this thread, innermost last. They
// are scoped, so they end in the reverse order of their start; deeper
// nesting than the stack holds is counted, not named.
constexpr int MAX_STAGE_DEPTH = 16;
thread_local std::array<const char *, MAX_STAGE_DEPTH> stageNames{};
thread_local int stageDepth = 0;

} // namespace

const char *currentTimingStage() {
    if (stageDepth <= 0) return nullptr;
    // Past 16 levels the innermost name was not stored, so the answer is null until the depth is
    // back to 16.
    return stageDepth <= MAX_STAGE_DEPTH ? stageNames[std::size_t(stageDepth - 1)] : nullptr;
}

ScopedTiming::ScopedTiming(TimeStatistics *statistics, const char *name) : statistics(statistics), name(name) {
    if (!statistics) return;
    // Only the pointer is kept, so the text must outlive this timing.
    if (stageDepth < MAX_STAGE_DEPTH) stageNames[std::size_t(stageDepth)] = name;
    ++stageDepth;
    // Read last, so that the bookkeeping above is not timed.
    start = std::chrono::steady_clock::now();
}

ScopedTiming::ScopedTiming(TimingSlot slot, const char *name) : ScopedTiming(timeStatistics(slot), name) {}

ScopedTiming::~ScopedTiming() {
    if (!statistics) return;
    // The depth belongs to the thread, so a timing must end on the thread that started it.
    --stageDepth;
    // Read before add, so that waiting for the mutex is not counted.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    statistics->add(name, elapsed.count());
}

namespace {

// Owners destroy the instances at process exit; readers see the published
// pointers, which are cleared first.
struct Slots {
    std::array<std::unique_ptr<TimeStatistics>, TIMING_SLOT_COUNT> owners;
    std::array<std::atomic<TimeStatistics *>, TIMING_SLOT_COUNT> published{};
    // A destructor's body runs before the members are destroyed, so the pointers are null by the
    // time the owners free the instances.
    ~Slots() {
        for (auto &pointer : published) pointer.store(nullptr, std::memory_order_release);
    }
};

Slots &slots() {
    static Slots instance;
    return instance;
}

// Indexed by the numeric value of TimingSlot, so the order must match the enum.
constexpr std::array<const char *, TIMING_SLOT_COUNT> SLOT_NAMES = {
    "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction", "Auto exposure", "VPS",
};

} // namespace

const char *timingSlotName(TimingSlot slot) { return SLOT_NAMES.at(static_cast<std::size_t>(slot)); }

TimeStatistics *timeStatistics(TimingSlot slot) {
    // Pairs with the release store in createTimeStatistics: whoever sees the pointer also sees the
    // finished object.
    return slots().published.at(static_cast<std::size_t>(slot)).load(std::memory_order_acquire);
}

void createTimeStatistics(bool keepHistory) {
    Slots &all = slots();
    for (std::size_t i = 0; i < all.owners.size(); ++i) {
        auto instance = std::make_unique<TimeStatistics>(SLOT_NAMES[i], keepHistory);
        // Published before the owner changes, because the assignment below destroys any previous
        // instance. Moving the unique_ptr leaves the object's address as it is.
        all.published[i].store(instance.get(), std::memory_order_release);
        all.owners[i] = std::move(instance);
    }
}

void clearTimeStatistics() {
    Slots &all = slots();
    for (std::size_t i = 0; i < all.owners.size(); ++i) {
        // Unpublished first, so that no new reader can pick up an instance about to be freed.
        all.published[i].store(nullptr, std::memory_order_release);
        all.owners[i].reset();
    }
}

} // namespace util
