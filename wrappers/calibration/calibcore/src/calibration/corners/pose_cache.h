#ifndef ORVANTA_CALIBCORE_CALIBRATION_POSE_CACHE_H
#define ORVANTA_CALIBCORE_CALIBRATION_POSE_CACHE_H

// "init_poses.cereal": the initial target poses in key order, in cereal's
// binary archive layout (little-endian, no header; translation before
// rotation).

#include "calibration/corners/corner_cache.h"
#include "calibration/corners/corner_maps.h"

#include <string>

namespace calibcore {

constexpr const char *POSE_CACHE_FILE_NAME = "init_poses.cereal";

void writePoseCache(const std::string &path, const InitialPoseMap &poses);

// Reads the poses when the file opens. A file cut short, counts that do not
// fit in it, images the dataset does not have, non-finite or non-unit poses
// and projection lists that do not match the target make it Rejected (with a
// warning) and leave the map empty.
CacheReadResult readPoseCache(const std::string &path, const CornerCacheScope &scope, InitialPoseMap &poses);

} // namespace calibcore

#endif
