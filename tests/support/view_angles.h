#ifndef ORVANTA_TESTS_SUPPORT_VIEW_ANGLES_H
#define ORVANTA_TESTS_SUPPORT_VIEW_ANGLES_H

// Checks view angles (polar from the optical axis, azimuth from the camera's
// y axis towards its x axis) against the true directions of the points they
// belong to, through the direction the angles name: near the optical axis the
// azimuth alone says little, the direction stays well defined.

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace test {

inline Eigen::Vector3d directionOfViewAngles(const Eigen::Vector2d &angles) {
    const double polar = angles.x(), azimuth = angles.y();
    return Eigen::Vector3d(std::sin(polar) * std::sin(azimuth), std::sin(polar) * std::cos(azimuth), std::cos(polar));
}

// The largest angle (radians) between the direction of angles[i] and that of
// T_c_a · points[i]; infinity when the lists differ in length.
template <class AngleList, class PointList>
double worstViewDirectionError(const AngleList &angles, const PointList &points, const Eigen::Matrix4d &T_c_a) {
    if (angles.size() != points.size()) return INFINITY;
    double worst = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d truth = (T_c_a * points[i]).template head<3>().normalized();
        const double cosine = std::clamp(directionOfViewAngles(angles[i]).dot(truth), -1.0, 1.0);
        worst = std::max(worst, std::acos(cosine));
    }
    return worst;
}

} // namespace test

#endif
