#ifndef ORVANTA_TESTS_SLAM_POINTMATCH_SYNTHETIC_CLOUDS_H
#define ORVANTA_TESTS_SLAM_POINTMATCH_SYNTHETIC_CLOUDS_H

// Surfaces sampled on regular grids, with their normals facing the inside:
// a room (floor, three walls and a box) that constrains every direction,
// and a corridor (floor and two parallel walls) that leaves its axis free.

#include "slam/pointmatch/data_points.h"
#include "util/math/se3.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace test_clouds {

struct Surfaces {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
};

// A rectangle from `corner` along the unit vectors `u` (length lu) and `v`
// (length lv), one point per step x step on average, at fixed pseudo-random
// places (a regular grid would let point-to-point matching lock onto whole
// grid steps).
inline void addRectangle(Surfaces &s, const Eigen::Vector3f &corner, const Eigen::Vector3f &u, float lu,
                         const Eigen::Vector3f &v, float lv, const Eigen::Vector3f &normal, float step) {
    std::mt19937 random(static_cast<unsigned>(s.points.size()) + 1u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int count = static_cast<int>(std::lround(lu * lv / (step * step)));
    for (int i = 0; i < count; ++i) {
        s.points.push_back(corner + unit(random) * lu * u + unit(random) * lv * v);
        s.normals.push_back(normal);
    }
}

inline Surfaces room(float step = 0.05f) {
    Surfaces s;
    const Eigen::Vector3f x = Eigen::Vector3f::UnitX(), y = Eigen::Vector3f::UnitY(), z = Eigen::Vector3f::UnitZ();
    addRectangle(s, {0, 0, 0}, x, 4.0f, y, 3.0f, z, step);
    addRectangle(s, {0, 0, 0}, y, 3.0f, z, 2.0f, x, step);
    addRectangle(s, {0, 0, 0}, x, 4.0f, z, 2.0f, y, step);
    addRectangle(s, {4, 0, 0}, y, 3.0f, z, 2.0f, -x, step);
    // A box on the floor: its top and two sides.
    addRectangle(s, {1.0f, 1.2f, 0.6f}, x, 0.8f, y, 0.6f, z, step);
    addRectangle(s, {1.8f, 1.2f, 0.0f}, y, 0.6f, z, 0.6f, x, step);
    addRectangle(s, {1.0f, 1.8f, 0.0f}, x, 0.8f, z, 0.6f, y, step);
    return s;
}

inline Surfaces corridor(float step = 0.05f) {
    Surfaces s;
    const Eigen::Vector3f x = Eigen::Vector3f::UnitX(), y = Eigen::Vector3f::UnitY(), z = Eigen::Vector3f::UnitZ();
    addRectangle(s, {0, 0, 0}, x, 6.0f, y, 2.0f, z, step);
    addRectangle(s, {0, 0, 0}, x, 6.0f, z, 2.0f, y, step);
    addRectangle(s, {0, 2, 0}, x, 6.0f, z, 2.0f, -y, step);
    return s;
}

// Rotation about the unit axis by `degrees`.
inline Eigen::Matrix3f rotation(const Eigen::Vector3f &axis, float degrees) {
    return Eigen::AngleAxisf(degrees * static_cast<float>(M_PI) / 180.0f, axis.normalized()).toRotationMatrix();
}

inline Eigen::Matrix4f transform(const Eigen::Matrix3f &r, const Eigen::Vector3f &t) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = r;
    m.topRightCorner<3, 1>() = t;
    return m;
}

inline Surfaces moved(const Surfaces &s, const Eigen::Matrix4f &m) {
    Surfaces out;
    const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        out.points.push_back(r * s.points[i] + m.topRightCorner<3, 1>());
        out.normals.push_back(r * s.normals[i]);
    }
    return out;
}

// The surfaces as a key frame at `pose` (key-frame to world) holds them: in
// its own frame, with their mean point, and normals when asked.
inline std::shared_ptr<util::PointCloud> cloudSeenFrom(const Surfaces &world, const util::SE3d &pose,
                                                       bool withNormals = true) {
    const Surfaces local = moved(world, pose.inverse().matrix().cast<float>());
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = local.points;
    if (withNormals) cloud->normals = local.normals;
    for (const auto &p : local.points) cloud->center += p / static_cast<float>(local.points.size());
    return cloud;
}

// The surfaces as the registration layer's data points, normals included.
inline slam::pointmatch::DataPoints dataPoints(const Surfaces &s) {
    auto points = slam::pointmatch::DataPoints::withNormals(static_cast<int>(s.points.size()));
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const auto c = static_cast<Eigen::Index>(i);
        points.features.block<3, 1>(0, c) = s.points[i];
        points.features(3, c) = 1.0f;
        points.descriptorView("normals").col(c) = s.normals[i];
    }
    return points;
}

} // namespace test_clouds

#endif
