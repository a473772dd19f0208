#ifndef ORVANTA_UTIL_SENSORS_LIDAR_SAMPLE_H
#define ORVANTA_UTIL_SENSORS_LIDAR_SAMPLE_H

// A pooled lidar sample (one sweep) as it travels from the session to the
// odometry.

#include <cstdint>
#include <vector>

namespace util {

struct LidarSample {
    struct Point {
        float x = 0.0f, y = 0.0f, z = 0.0f; // metres, lidar frame
        double time = 0.0; // seconds, on the clock of the odometry's poses
        float intensity = 0.0f;
        bool valid = false;
    };

    std::int32_t kind = 0; // lidar model id, as util::lidarModelFromName gives it
    double time = 0.0;
    // In the sensor's order: for a multi-ring model, index ring + rings × column.
    std::vector<Point> points;
};

} // namespace util

#endif
