#ifndef ORVANTA_UTIL_LIDAR_SAMPLE_H
#define ORVANTA_UTIL_LIDAR_SAMPLE_H

// A pooled lidar sample as it travels from the session to the odometry.

#include <cstdint>

namespace util {

struct LidarSample {
    std::int32_t kind = 0;
    double time = 0.0;
};

} // namespace util

#endif
