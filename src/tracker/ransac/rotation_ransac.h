#ifndef ORVANTA_TRACKER_RANSAC_ROTATION_RANSAC_H
#define ORVANTA_TRACKER_RANSAC_ROTATION_RANSAC_H

// Tests whether the motion of one camera between two frames is a pure
// rotation: fits rotations to random pairs of ray correspondences, refits the
// best one on its inliers and labels every track by the refitted rotation.
// A rotating camera (or a far scene) makes the essential matrix degenerate;
// this check catches that case first.

#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

using RayList = std::vector<Eigen::Vector3f>;

// Least-squares rotation R with current ≈ R · previous over the given
// correspondence indices (Kabsch, single precision; always a proper rotation).
Eigen::Matrix3f fitRotation(const RayList &previousRays, const RayList &currentRays,
                            const std::vector<std::uint64_t> &indices);

class RotRansac {
public:
    static std::unique_ptr<RotRansac> build(const odometry::Parameters &parameters);
    virtual ~RotRansac();

    // Needs at least two equally long point lists (pixels). Writes statuses[i]
    // (1 inlier, 4 outlier) for every track and the inlier count; draws from
    // `engine`. A point that its camera cannot turn into a ray is an outlier.
    virtual void estimate(const std::vector<Feature::Point> &previousPoints,
                          const std::vector<Feature::Point> &currentPoints, const Camera &previousCamera,
                          const Camera &currentCamera, std::vector<std::int32_t> &statuses, std::uint64_t &inlierCount,
                          std::mt19937 &engine) = 0;
};

} // namespace tracker

#endif
