/*
 * Fills the corner maps from the cache when it can be loaded for this dataset and target, and
 * otherwise by detection, whose result is then saved.
 */
#include "calibration/cam_calib_state.h"
#include "calibration/corners/corner_cache.h"
#include "calibration/corners/corner_detection.h"

#include <iostream>

namespace calibcore {

namespace {

std::uint64_t acceptedCornerCount(const CornerMap &corners) {
    std::uint64_t total = 0;
    for (const auto &entry : corners) total += entry.second.corners.size();
    return total;
}

} // namespace

std::uint64_t CamCalibState::detectCorners() {
    const std::string path = cache_folder + CORNER_CACHE_FILE_NAME;
    if (!cache_folder.empty()) {
        if (readCornerCache(path, cacheScope(), corners, rejected_corners) == CacheReadResult::Loaded) {
            std::cout << "Loaded detected corners from: " << path << std::endl;
            // A loaded cache is final: detection does not run even if it holds no accepted
            // corners.
            return acceptedCornerCount(corners);
        }
    }
    detectCornersParallel(*dataset, *pattern, corners, rejected_corners);
    const std::uint64_t total = acceptedCornerCount(corners);
    // Returns before the cache is written, so an empty result is not stored and the next run
    // detects again.
    if (total == 0) {
        std::cout << "Failed to detect any corners.\n" << std::flush;
        return 0;
    }
    if (!cache_folder.empty()) {
        writeCornerCache(path, corners, rejected_corners);
        std::cout << "Saved detected corners to: " << path << std::endl;
    }
    return total;
}

} // namespace calibcore
