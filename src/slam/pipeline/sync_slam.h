#ifndef ORVANTA_SLAM_PIPELINE_SYNC_SLAM_H
#define ORVANTA_SLAM_PIPELINE_SYNC_SLAM_H

// A SLAM pipeline that works one key-frame candidate at a time on the
// caller's thread; the asynchronous SLAM runs one of these on its worker.

#include "slam/records/slam_input.h"

namespace slam {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;
    // Turns the input into a key frame of the map and fills the result.
    virtual bool step(const Slam::Input &input, Slam::Result &result) = 0;
};

} // namespace slam

#endif
