#ifndef ORVANTA_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_H
#define ORVANTA_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_H

// Applies a detected loop closure: the chain of key frames from the current
// key frame back to the loop is optimised in a private copy of the map (a
// pose graph, plus reprojections onto the old map points for a loop found by
// feature matching), checked for plausibility, and only then written back.

#include "slam/records/debug_publisher.h"
#include "util/math/se3.h"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Deduplicator;
class Map;
struct KeyFrame;

class LoopClosureOptimizer {
public:
    using Statistics = DebugPublisher::CurrentLoopClosureStats;

    // The statistics are written only with a debug publisher (may be null).
    // The problems go to Ceres (type 1) unless another adapter type is asked.
    static std::unique_ptr<LoopClosureOptimizer> build(Deduplicator &deduplicator,
                                                       const odometry::Parameters &parameters,
                                                       DebugPublisher *debugPublisher, int adapterType = 1);

    virtual ~LoopClosureOptimizer() = default;
    // Re-optimises every key frame against the map's landmarks.
    virtual bool closeLandmarkLoop(Map &map, KeyFrame &keyFrame, Statistics &statistics) = 0;
    // `refinedPose`: the current key frame's pose from point-cloud
    // registration, or null for a loop found by feature matching. Each match
    // names (current map point, old map point) in queryIdx and trainIdx.
    // Without `apply` the loop is optimised and checked but not written.
    virtual bool closeLoop(Map &map, KeyFrame &current, const KeyFrame &loop, const util::SE3d *refinedPose,
                           const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap,
                           Statistics &statistics) = 0;
};

} // namespace slam

#endif
