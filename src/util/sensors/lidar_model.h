#ifndef ORVANTA_UTIL_SENSORS_LIDAR_MODEL_H
#define ORVANTA_UTIL_SENSORS_LIDAR_MODEL_H

#include <cstdint>
#include <string>

namespace util {

// Model id of a lidar name as calibration files and recordings spell it
// (exact bytes, no trimming or case folding): "Livox MID-70" 0,
// "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4. Fails with "Unknown lidar model `%s`.".
std::int32_t lidarModelFromName(const std::string &name);

} // namespace util

#endif
