#ifndef ORVANTA_TESTS_ODOMETRY_SENSORS_LIDAR_TEST_SUPPORT_H
#define ORVANTA_TESTS_ODOMETRY_SENSORS_LIDAR_TEST_SUPPORT_H

// A device moving along x at 1 m/s while turning about z at 0.1 rad/s, with
// trail poses every second, and helpers to build sweeps.

#include "odometry/records/pose_trail_view.h"
#include "util/math/quaternion.h"
#include "util/sensors/lidar_sample.h"

#include <Eigen/Geometry>

#include <vector>

namespace lidar_test {

// Exact pose of the moving device at time t: IMU-to-world rotation and position.
inline Eigen::Matrix3d imuToWorldRotation(double t) {
    return Eigen::AngleAxisd(0.1 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}
inline Eigen::Vector3d devicePosition(double t) { return Eigen::Vector3d(t, 0.5 * t, 0.0); }

// Trail poses at whole seconds from `oldest` up to the current pose at `current`.
class MovingTrail : public odometry::PoseTrailView {
public:
    MovingTrail(int oldest, int current) : oldest(oldest), current(current) {}
    int poseTrailSize() const override { return current - oldest; }
    Eigen::Vector3d posePosition(int i) const override { return devicePosition(timeOf(i)); }
    Eigen::Vector4d poseOrientation(int i) const override {
        // World-to-IMU, scalar first.
        return util::quaternionToScalarFirst(Eigen::Quaterniond(imuToWorldRotation(timeOf(i)).transpose()));
    }
    double poseTime(int i) const override { return timeOf(i); }

private:
    double timeOf(int i) const { return double(current - 1 - i); }
    int oldest, current;
};

inline util::LidarSample::Point point(const Eigen::Vector3f &p, double time, float intensity = 0.0f) {
    util::LidarSample::Point q;
    q.x = p.x();
    q.y = p.y();
    q.z = p.z();
    q.time = time;
    q.intensity = intensity;
    q.valid = true;
    return q;
}

inline util::LidarSample sweep(int model, double time, const std::vector<util::LidarSample::Point> &points) {
    util::LidarSample s;
    s.kind = model;
    s.time = time;
    s.points = points;
    return s;
}

} // namespace lidar_test

#endif
