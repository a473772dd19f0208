#ifndef ORVANTA_AFT_SLAMSIDE_SLAM_MAP_MERGE_H
#define ORVANTA_AFT_SLAMSIDE_SLAM_MAP_MERGE_H

// Brings what a VIO message's map holds and the SLAM map lacks into the SLAM
// map: cameras, map points with their descriptors, and key frames with their
// link to the previous key frame, speed and bias, priors and observations.
// Records the SLAM map already holds are left as they are.

namespace slam {
class Map;
}

namespace aft {

void mergeIntoSlamMap(const slam::Map &message, slam::Map &slamMap);

} // namespace aft

#endif
