#ifndef ORVANTA_TRACKER_RANSAC_PIPELINE_H
#define ORVANTA_TRACKER_RANSAC_PIPELINE_H

// Geometric outlier rejection of the tracks continued from one frame set to
// the next: two-view estimators over the correspondences of each camera and
// camera pair; rejected views get status 4.

#include "tracker/feature.h"
#include "tracker/overlap_rect.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class RansacPipeline {
public:
    virtual ~RansacPipeline();
    // `indexMap[k]`: position in `current` of the continuation of previous[k].
    // `current` keeps its count and order. `cameraPoses` (previous and
    // predicted camera-to-world of the first camera) may be null.
    virtual void rejectOutliers(const std::vector<Feature> &previous, std::vector<Feature> &current,
                                const std::vector<int> &indexMap, const std::vector<const Frame *> &previousFrames,
                                const std::vector<const Frame *> &currentFrames,
                                const std::vector<OverlapRect> &overlapRects,
                                const std::array<Eigen::Matrix4d, 2> *cameraPoses) = 0;

    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
