#ifndef ORVANTA_AFT_WINDOW_SLAM_BACK_END_H
#define ORVANTA_AFT_WINDOW_SLAM_BACK_END_H

// The VIO side's handle on the SLAM side of the sliding-window back end:
// it sends the new part of the VIO window to SLAM (synchronously or to a
// worker) and applies SLAM's answers to the VIO map. It also tells which
// key frames SLAM shares with the VIO window and which ones the last answer
// updated.

#include "aft/window/absolute_pose_alignment.h"
#include "slam/records/map_records.h"

#include <absl/container/flat_hash_set.h>

#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class Map;
} // namespace slam
namespace tracker {
class FrameSet;
}

namespace aft {

using VariableIdSet = absl::flat_hash_set<slam::VariableId, slam::VariableIdHash>;

class SlamBackEnd {
public:
    // The debug publisher is the SLAM side's (may be null).
    using Builder = std::function<std::unique_ptr<SlamBackEnd>(const odometry::Parameters &, slam::DebugPublisher *)>;

    // Collects at most one answer and applies it to the VIO map, waiting for
    // it only when asked; true when one was applied. `failed` reports an
    // answer of a failed SLAM step (which is not applied).
    virtual bool fetchResponses(slam::Map &vioMap, bool wait, bool &failed) = 0;
    // Prepares the new part of the VIO map and sends it with the pending
    // absolute pose samples, which it empties; true once anything was sent,
    // and while SLAM's warm-up holds the updates back.
    virtual bool sendUpdates(slam::Map &vioMap, std::shared_ptr<tracker::FrameSet> &frameSet,
                             AbsolutePoseSamples &pendingSamples) = 0;
    // Key frames (kind key frame) currently shared with SLAM.
    virtual const VariableIdSet &sharedVariables() const = 0;
    // Key frames whose state the last applied answer wrote, ascending by id.
    virtual const std::vector<slam::VariableId> &updatedKeyFrames() const = 0;
    virtual ~SlamBackEnd() = default;
};

} // namespace aft

#endif
