#ifndef ORVANTA_SLAM_REGISTRATION_ICP_H
#define ORVANTA_SLAM_REGISTRATION_ICP_H

// Point-cloud registration between key frames: refines the odometry link of
// two consecutive key frames, refines a loop closure, and proposes loops by
// proximity. The SLAM pipeline takes it as an optional part: a build without
// a registration back end has none, and `icpEnabled` is then refused.

#include "util/math/se3.h"

#include <array>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace util {
struct PointCloud;
}

namespace slam {

class Map;
class MapSearch;
struct KeyFrame;

class ICP {
public:
    struct Result {
        // The registration ran and was accepted; `pose` is meaningful only then.
        bool ok = false;
        // The second key frame in the first key frame's camera frame.
        util::SE3d pose;
        // Of the odometry link or loop closure the result is meant for; set
        // by `compute` and `refineVioTransform` only.
        std::array<float, 18> weights{};
        // The relative pose before refinement.
        util::SE3d initialPose;
        // Reserved for a debug view of the two registered clouds.
        std::shared_ptr<const util::PointCloud> referenceCloud;
        std::shared_ptr<const util::PointCloud> readingCloud;
    };

    // Copies the settings it reads; the map search serves proximity detection
    // and neighbourhood clouds and must outlive the component. Throws
    // "Orvanta error: …" when a switched-on module is not available.
    static std::unique_ptr<ICP> build(const odometry::Parameters &parameters, MapSearch &mapSearch);

    virtual ~ICP() = default;
    virtual Result compute(const KeyFrame &a, const KeyFrame &b, const float weights[18], float minOverlap,
                           float minEigenRatio, bool fourDof) = 0;
    virtual Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) = 0;
    virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                              const util::SE3d &poseOfB) = 0;
    // Writes the candidate key frame (or null) when the search runs.
    virtual Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) = 0;
};

} // namespace slam

#endif
