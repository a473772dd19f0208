#ifndef ORVANTA_SLAM_RECORDS_POSE_SAMPLE_H
#define ORVANTA_SLAM_RECORDS_POSE_SAMPLE_H

// Timed pose samples passed from the session to the odometry and on to SLAM:
// GNSS positions and external poses.

#include "orvanta/types.h"

#include <Eigen/Core>

namespace slam {

struct PoseSample {
    enum Kind : int { GNSS = 0, EXTERNAL = 1 };

    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Scalar first; all zero when the input has no orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
    int kind = GNSS;
};

// A pose sample that may carry WGS-84 coordinates instead of a local position.
struct PoseSampleMaybeWgs : PoseSample {
    bool hasWgs = false;
    orvanta::WgsCoordinates wgs{0.0, 0.0, 0.0};
};

} // namespace slam

#endif
