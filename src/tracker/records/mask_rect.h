#ifndef ORVANTA_TRACKER_RECORDS_MASK_RECT_H
#define ORVANTA_TRACKER_RECORDS_MASK_RECT_H

// The masked image regions of a tracker, in pixels per VIO frame.

#include <cstdint>
#include <vector>

namespace tracker {

// Pixel rectangle, all bounds inclusive, of one VIO frame.
struct MaskRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
    std::uint64_t frameIndex;
};

// One tracker's masks: built from the VIO frames of the first frame set it
// masks and kept until `built` is cleared.
struct TrackerMasks {
    bool built = false;
    std::vector<MaskRect> rectangles;
};

} // namespace tracker

#endif
