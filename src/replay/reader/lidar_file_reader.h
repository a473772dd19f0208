#ifndef ORVANTA_REPLAY_READER_LIDAR_FILE_READER_H
#define ORVANTA_REPLAY_READER_LIDAR_FILE_READER_H

// The binary point files of recorded lidar scans: fixed-size little-endian
// records back to back, one layout per lidar model.

#include "replay/reader/input_sample.h"

#include <istream>

namespace replay {

// Record size in bytes of a model id; throws for an unknown id.
std::size_t lidarRecordSize(std::int32_t model);

// Reads records until one comes up short (a partial last record is dropped)
// into `scan`, whose `model` and `time` (the line's time) are set. Applies
// the model's rules (empty records, ring gaps, time rebasing, the time
// offset) and sets `endTime`.
void readLidarPoints(std::istream &file, double lidarTimeOffset, odometry::InputSample::Lidar &scan);

} // namespace replay

#endif
