/*
 * Labels point tracks by whether one rotation explains their motion between two frames. estimate
 * turns both pixel lists into rays, scores rotations fitted to random pairs, refits the best on
 * its inliers and writes the final statuses from that refit. fitRotation serves the two-ray
 * samples and the larger refit alike. The ray lists, the validity flags and the index lists share
 * the track index i, and they are members reused between calls, so one object can run only one
 * estimate at a time.
 */
#include "tracker/ransac/rotation_ransac.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace tracker {
namespace {

// Rays that the camera cannot produce are stored as zero and flagged, so
// that they are never sampled and never count as inliers.
void fillRays(const std::vector<Feature::Point> &points, const Camera &camera, RayList &rays,
              std::vector<bool> &valid) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector3d ray;
        const bool ok = camera.pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray);
        // The zero placeholder keeps ray i in step with track i.
        rays.push_back(ok ? Eigen::Vector3f(ray.cast<float>()) : Eigen::Vector3f::Zero());
        // Flags are only ever cleared here, so a failure in either frame is enough to exclude the
        // track.
        if (!ok) valid[i] = false;
    }
}

class RotRansacImpl : public RotRansac {
public:
    // The angle in degrees becomes a cosine once, so each test needs only a dot product: 1 degree
    // gives about 0.99985. The comparison relies on rays of unit length.
    explicit RotRansacImpl(const odometry::Parameters &parameters)
        : cosineThreshold(std::cos(parameters.tracker.rotationRansacAngle * static_cast<float>(M_PI) / 180.0f)),
          iterations(parameters.tracker.rotationRansacIterations) {}

    void estimate(const std::vector<Feature::Point> &previousPoints, const std::vector<Feature::Point> &currentPoints,
                  const Camera &previousCamera, const Camera &currentCamera, std::vector<std::int32_t> &statuses,
                  std::uint64_t &inlierCount, std::mt19937 &engine) override {
        const std::size_t n = previousPoints.size();
        previousRays.clear();
        currentRays.clear();
        previousRays.reserve(n);
        currentRays.reserve(n);
        valid.assign(n, true);
        fillRays(previousPoints, previousCamera, previousRays, valid);
        fillRays(currentPoints, currentCamera, currentRays, valid);

        // This pair is fitted after the loop if no sample finds an inlier, one reason why two
        // tracks are the minimum.
        bestSample = {0, 1};
        inlierCount = 0;
        for (std::int64_t it = 0; it < iterations; ++it) {
            const std::uint64_t u = engine() % n;
            const std::uint64_t v = engine() % n;
            // A repeated index or an unusable ray still uses up an iteration, so the loop ends
            // even if no ray is valid.
            if (u == v || !valid[u] || !valid[v]) continue;
            sample = {u, v};
            const std::uint64_t k = countInliers(fitRotation(previousRays, currentRays, sample));
            // Strictly greater: among equal counts the earliest sample stays.
            if (k > inlierCount) {
                inlierCount = k;
                bestSample = sample;
            }
            // No later sample can beat a full count. One invalid track puts n out of reach, and
            // then all iterations run.
            if (k == n) break;
        }

        Eigen::Matrix3f rotation = fitRotation(previousRays, currentRays, bestSample);
        inlierIndices.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (isInlier(rotation, i)) inlierIndices.push_back(i);
        }
        // With fewer than two inliers the sample's own rotation stands.
        if (inlierIndices.size() >= 2) rotation = fitRotation(previousRays, currentRays, inlierIndices);

        // Counted anew, since the refit can gain or lose tracks compared with the sample's score.
        inlierCount = 0;
        statuses.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool inlier = isInlier(rotation, i);
            statuses[i] = inlier ? Feature::TRACKED : Feature::OUTLIER;
            inlierCount += inlier;
        }
    }

private:
    bool isInlier(const Eigen::Matrix3f &rotation, std::size_t i) const {
        return valid[i] && (rotation * previousRays[i]).dot(currentRays[i]) >= cosineThreshold;
    }

    std::uint64_t countInliers(const Eigen::Matrix3f &rotation) const {
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < previousRays.size(); ++i) count += isInlier(rotation, i);
        return count;
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    RayList previousRays;
    RayList currentRays;
    std::vector<bool> valid;
    std::vector<std::uint64_t> inlierIndices;
    std::vector<std::uint64_t> sample;
    std::vector<std::uint64_t> bestSample;
};

} // namespace

Eigen::Matrix3f fitRotation(const RayList &previousRays, const RayList &currentRays,
                            const std::vector<std::uint64_t> &indices) {
    Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
    for (const std::uint64_t i : indices) m += previousRays[i] * currentRays[i].transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3f u = svd.matrixU();
    const Eigen::Matrix3f v = svd.matrixV();
    Eigen::Matrix3f rotation = v * u.transpose();
    // Two ray pairs give a matrix of rank two at most, so the sign of the third axis is arbitrary
    // and v * uᵀ may be a reflection. Flipping the axis of the smallest singular value makes it a
    // rotation at the least cost to the fit.
    if (rotation.determinant() < 0) {
        rotation = v * Eigen::Vector3f(1, 1, -1).asDiagonal() * u.transpose();
    }
    return rotation;
}

RotRansac::~RotRansac() = default;

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

} // namespace tracker
