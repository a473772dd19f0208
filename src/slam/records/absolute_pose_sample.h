#ifndef ORVANTA_SLAM_RECORDS_ABSOLUTE_POSE_SAMPLE_H
#define ORVANTA_SLAM_RECORDS_ABSOLUTE_POSE_SAMPLE_H

// An absolute pose handed to SLAM for one key frame.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

struct AbsolutePoseSample {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

} // namespace slam

#endif
