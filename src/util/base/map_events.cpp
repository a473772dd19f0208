/*
 * Keeps one process-wide atomic counter per kind of event and copies them into plain snapshots,
 * which a reader subtracts to get the events in between.
 */
#include "util/base/map_events.h"

#include <atomic>

namespace util {
namespace {

std::atomic<std::uint64_t> loopsClosed{0};
std::atomic<std::uint64_t> loopsRefused{0};
std::atomic<std::uint64_t> relocalised{0};

std::atomic<std::uint64_t> &counterOf(MapEvent event) {
    switch (event) {
    case MapEvent::LOOP_CLOSED: return loopsClosed;
    case MapEvent::LOOP_REFUSED: return loopsRefused;
    // Leaves by the shared return, so every path yields a counter.
    case MapEvent::RELOCALISED: break;
    }
    return relocalised;
}

} // namespace

void countMapEvent(MapEvent event) { counterOf(event).fetch_add(1, std::memory_order_relaxed); }

MapEventCounts mapEventCounts() {
    MapEventCounts counts;
    // Three separate loads, not one atomic snapshot: an event counted meanwhile on another thread
    // may or may not be included.
    counts.loopClosuresApplied = loopsClosed.load(std::memory_order_relaxed);
    counts.loopClosuresRefused = loopsRefused.load(std::memory_order_relaxed);
    counts.relocalisations = relocalised.load(std::memory_order_relaxed);
    return counts;
}

MapEventCounts operator-(const MapEventCounts &later, const MapEventCounts &earlier) {
    MapEventCounts difference;
    // The fields are unsigned, so swapped arguments wrap round to huge values instead of going
    // negative.
    difference.loopClosuresApplied = later.loopClosuresApplied - earlier.loopClosuresApplied;
    difference.loopClosuresRefused = later.loopClosuresRefused - earlier.loopClosuresRefused;
    difference.relocalisations = later.relocalisations - earlier.relocalisations;
    return difference;
}

} // namespace util
