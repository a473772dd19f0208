#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_CACHE_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_CACHE_H

// "detected_corners.cereal": the accepted and the rejected corner maps, in
// cereal's binary archive layout (little-endian, no header), so that repeated
// runs on one dataset skip detection.

#include "calibration/corners/corner_maps.h"

#include <cstdint>
#include <set>
#include <string>

namespace calibcore {

constexpr const char *CORNER_CACHE_FILE_NAME = "detected_corners.cereal";

// What a cache must match to be used: the dataset's images and the target.
struct CornerCacheScope {
    std::set<FrameCameraKey> images;
    std::size_t num_target_corners = 0;
};

// Writes both maps (the file is replaced). Throws when it cannot be written.
void writeCornerCache(const std::string &path, const CornerMap &corners, const CornerMap &rejected_corners);

enum class CacheReadResult { Missing, Loaded, Rejected };

// Reads both maps when the file opens. A file that is cut short, counts that
// do not fit in it, lists of unequal lengths, ids outside the target or
// images the dataset does not have make it Rejected (with a warning naming
// the reason) and leave both maps empty.
CacheReadResult readCornerCache(const std::string &path, const CornerCacheScope &scope, CornerMap &corners,
                                CornerMap &rejected_corners);

} // namespace calibcore

#endif
