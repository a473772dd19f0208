#ifndef ORVANTA_AFT_SLAMSIDE_RECEIVED_KEY_FRAME_POSES_H
#define ORVANTA_AFT_SLAMSIDE_RECEIVED_KEY_FRAME_POSES_H

// The pose each SLAM key frame had when it came from the VIO window. A key
// frame that still has it carries nothing SLAM learnt: handing it back would
// only pin the window to an estimate it has since improved.

#include "util/math/se3.h"

#include <absl/container/flat_hash_map.h>

namespace slam {
class Map;
}

namespace aft {

struct VioToSlamMessage;

class ReceivedKeyFramePoses {
public:
    // Before the merge: records the message's key frames the SLAM map does
    // not hold yet (the merge copies exactly these), and forgets key frames
    // the SLAM map no longer holds.
    void recordNew(const slam::Map &message, const slam::Map &slamMap);
    // After the merge: sets the key frames SLAM held before the message to
    // the window's newer estimates carried by the message (the re-sent key
    // frame and the older estimates), and records those as received. Key
    // frames SLAM no longer holds are skipped.
    void takeWindowEstimates(const VioToSlamMessage &message, slam::Map &slamMap);
    // SLAM moved its whole map without learning anything about the key frames
    // themselves (the window is moved the same way).
    void moveAll(const util::SE3d &transform);
    // True when SLAM moved the key frame since it took it from the window, or
    // when it never took it from the window.
    bool adjustedBySlam(const slam::Map &slamMap, int keyFrameId) const;

private:
    absl::flat_hash_map<int, util::SE3d> received;
};

} // namespace aft

#endif
