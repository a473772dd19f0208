#ifndef ORVANTA_TRACKER_RECORDS_FEATURE_H
#define ORVANTA_TRACKER_RECORDS_FEATURE_H

#include <array>
#include <cstdint>

namespace tracker {

// One feature track after one frame set. The first view is the one the track
// lives by; the second is the same point seen in another camera of the set.
struct Feature {
    struct Point {
        float x = -1.0f;
        float y = -1.0f;
    };

    // View state codes; 1 and 2 are the usable ones.
    enum Status : std::int32_t {
        NO_VIEW = 0,
        TRACKED = 1,
        TRACKED_PROMOTED = 2,
        LOST = 3,
        OUTLIER = 4,
        OUTSIDE = 5,
        REJECTED = 6,
        EPIPOLAR_REJECT = 7,
        PRUNED = 8,
        MASKED = 9,
    };

    std::int32_t id = -1;
    std::int32_t sourceId = -1;
    std::array<std::int32_t, 2> frameIndex{{-1, -1}};
    std::array<std::int32_t, 2> status{{NO_VIEW, NO_VIEW}};
    std::array<Point, 2> point{};
    float depth = -1.0f;
    std::uint64_t trackLength = 0;
    std::int32_t frameNumber = -1;
    std::array<std::int32_t, 2> keyPointIndex{{-1, -1}};
    // Set at a track's birth from its corner's position and frame (0: none).
    // Ids are handed out in turn, so one track more or less shifts every
    // later id; this key stays with the corner, and random orders keyed by it
    // keep two runs' shared tracks in the same order.
    std::uint64_t birthKey = 0;

    static bool isValidStatus(std::int32_t code) { return code == TRACKED || code == TRACKED_PROMOTED; }
    bool isValidView(int view) const { return isValidStatus(status[view]); }
};

} // namespace tracker

#endif
