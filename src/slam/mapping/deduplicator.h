#ifndef ORVANTA_SLAM_MAPPING_DEDUPLICATOR_H
#define ORVANTA_SLAM_MAPPING_DEDUPLICATOR_H

// Folds map points found to be the same physical point into one: every key
// frame observing the old point observes the kept one instead, and the old
// point leaves the map.

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;

class Deduplicator {
public:
    static std::unique_ptr<Deduplicator> build(const odometry::ParametersSlam &parameters);

    // A match's queryIdx is the map point to keep, trainIdx the one folded
    // into it. A key frame that already observes the kept point keeps only
    // that observation. Matches whose two points are the same are ignored;
    // when an old point is itself kept by another match, its observations
    // go on to the point that finally survives.
    virtual void mergeMapPoints(Map &map, const std::vector<cv::DMatch> &matches) = 0;
    virtual ~Deduplicator();
};

} // namespace slam

#endif
