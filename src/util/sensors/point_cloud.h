#ifndef ORVANTA_UTIL_SENSORS_POINT_CLOUD_H
#define ORVANTA_UTIL_SENSORS_POINT_CLOUD_H

// A point cloud passed between odometry, SLAM and reconstruction.

#include "util/image/colors.h"

#include <Eigen/Core>

#include <vector>

namespace util {

struct PointCloud {
    std::vector<Eigen::Vector3f> positions;
    // One per position when normals were computed, else empty.
    std::vector<Eigen::Vector3f> normals;
    Colors colors;
    // Mean of the positions.
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
};

} // namespace util

#endif
