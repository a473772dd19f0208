#ifndef ORVANTA_TRACKER_OVERLAP_RECT_H
#define ORVANTA_TRACKER_OVERLAP_RECT_H

#include <cstdint>

namespace tracker {

// Camera pairs whose images overlap: B's pixel rectangle that A also sees.
struct OverlapRect {
    std::uint64_t frameA = 0; // indices into the frame set's VIO frames
    std::uint64_t frameB = 0;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

} // namespace tracker

#endif
