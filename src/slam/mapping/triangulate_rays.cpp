/*
 * Gets each ray's length from the sine rule, requires that two forward lengths fit best, then
 * blends the points on the rays and tests the blend's distance.
 */
#include "slam/mapping/triangulate_rays.h"

#include <algorithm>
#include <cmath>

namespace slam {

bool triangulateRays(const Eigen::Vector3d &ray0, const Eigen::Vector3d &ray1, const Eigen::Matrix4d &frame1ToFrame0,
                     Eigen::Vector3d &point, double minDistance, double maxDistance) {
    const Eigen::Vector3d &f0 = ray0;
    const Eigen::Vector3d v = frame1ToFrame0.block<3, 3>(0, 0) * ray1;
    const Eigen::Vector3d t = frame1ToFrame0.block<3, 1>(0, 3);
    const double sineBetweenRays = v.cross(f0).norm();
    const double sine0 = f0.cross(t).norm();
    const double sine1 = v.cross(t).norm();
    // Parallel rays and a zero baseline leave the sine rule without a
    // solution: refuse them here rather than let NaNs through the tests below.
    if (!(sineBetweenRays > 0.0) || !(sine0 + sine1 > 0.0)) return false;
    const double lambda0 = sine1 / sineBetweenRays;
    const double lambda1 = sine0 / sineBetweenRays;
    if (!std::isfinite(lambda0) || !std::isfinite(lambda1)) return false;

    const auto gap = [&](double sign1, double sign0) {
        return (t + sign1 * lambda1 * v - sign0 * lambda0 * f0).squaredNorm();
    };
    const double inFront = gap(1.0, 1.0);
    // If flipping either sign brings the two ray points closer together, the rays meet behind a
    // camera.
    if (inFront > std::min({gap(1.0, -1.0), gap(-1.0, 1.0), gap(-1.0, -1.0)})) return false;

    // Equals lambda0 / (lambda0 + lambda1): lengths 1 and 3 give 0.25, so x is a quarter of ray
    // 1's point plus three quarters of ray 0's.
    const double w = sine1 / (sine0 + sine1);
    const Eigen::Vector3d x = w * (t + lambda1 * (v + f0));
    const double squaredDistance = x.squaredNorm();
    if (!(minDistance * minDistance < squaredDistance && squaredDistance <= maxDistance * maxDistance)) return false;
    point = x;
    return true;
}

} // namespace slam
