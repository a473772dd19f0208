/*
 * Provides the starting camera poses, read from the cache when it holds usable ones and otherwise
 * computed from the corners and then cached.
 */
#include "calibration/cam_calib_state.h"
#include "calibration/corners/pose_cache.h"
#include "calibration/init/initial_poses.h"

#include <iostream>

namespace calibcore {

void CamCalibState::initCamPoses(const std::shared_ptr<Calibration<double>> &calib) {
    const std::string path = cache_folder + POSE_CACHE_FILE_NAME;
    // An empty cache_folder turns off reading and writing; a missing or rejected file leads to the
    // computation below.
    if (!cache_folder.empty() && readPoseCache(path, cacheScope(), initial_poses) == CacheReadResult::Loaded) {
        removeInvalidPoses(initial_poses);
        std::cout << "Loaded initial poses from:    " << path << std::endl;
        return;
    }
    if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
    computeInitialPoses(*calib, *pattern, corners, initial_poses, min_pose_corners);
    removeInvalidPoses(initial_poses);
    if (!cache_folder.empty()) {
        writePoseCache(path, initial_poses);
        std::cout << "Saved initial camera poses to: " << path << std::endl;
    }
}

} // namespace calibcore
