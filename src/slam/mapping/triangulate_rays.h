#ifndef ORVANTA_SLAM_MAPPING_TRIANGULATE_RAYS_H
#define ORVANTA_SLAM_MAPPING_TRIANGULATE_RAYS_H

#include <Eigen/Core>

namespace slam {

// The point two viewing rays of two cameras meet at, in the first camera's
// frame. Rays are unit vectors in their own camera frames; frame1ToFrame0
// holds R and t with x0 = R x1 + t. Each ray's distance comes from the sine
// rule, and the point on each ray is weighted by the other ray's distance,
// so the point nearer its camera counts more; rays that intersect give the
// intersection. Fails (point untouched) for parallel rays, a zero baseline,
// rays whose best-fitting meeting lies behind either camera, and points not
// in minDistance < |X| <= maxDistance.
bool triangulateRays(const Eigen::Vector3d &ray0, const Eigen::Vector3d &ray1, const Eigen::Matrix4d &frame1ToFrame0,
                     Eigen::Vector3d &point, double minDistance, double maxDistance);

} // namespace slam

#endif
