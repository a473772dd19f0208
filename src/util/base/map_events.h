#ifndef ORVANTA_UTIL_BASE_MAP_EVENTS_H
#define ORVANTA_UTIL_BASE_MAP_EVENTS_H

// The moments SLAM moves its map or the session in it (a loop closed, a loop
// refused, a relocalisation) are counted, so that a summary can tell a user
// whether they happened without a debug switch.

#include <cstdint>

namespace util {

enum class MapEvent { LOOP_CLOSED, LOOP_REFUSED, RELOCALISED };

struct MapEventCounts {
    std::uint64_t loopClosuresApplied = 0;
    std::uint64_t loopClosuresRefused = 0;
    std::uint64_t relocalisations = 0;
};

// Counts one event; SLAM calls it once per event.
void countMapEvent(MapEvent event);

// Events counted in this process so far; a reader takes the difference
// between two readings.
MapEventCounts mapEventCounts();

// The events counted between two readings.
MapEventCounts operator-(const MapEventCounts &later, const MapEventCounts &earlier);

} // namespace util

#endif
