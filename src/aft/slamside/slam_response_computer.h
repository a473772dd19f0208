#ifndef ORVANTA_AFT_SLAMSIDE_SLAM_RESPONSE_COMPUTER_H
#define ORVANTA_AFT_SLAMSIDE_SLAM_RESPONSE_COMPUTER_H

// Decides what the SLAM side hands back to the VIO window after a step:
// which key frames become shared, and how their SLAM estimate travels (plain
// copies, fixed anchor key frames from older parts of the map, or a dense
// marginal prior over them).

#include "aft/window/slam_back_end.h"

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

struct SlamToVioResponse;

class SlamResponseComputer {
public:
    // Keeps its own copy of the settings it reads.
    static std::unique_ptr<SlamResponseComputer> build(const odometry::Parameters &parameters);

    virtual ~SlamResponseComputer() = default;
    // True for a key frame whose SLAM estimate goes back to the window (one
    // SLAM moved, say).
    using AdjustedBySlam = std::function<bool(int keyFrameId)>;

    // Fills the response's shared key frames, map and (in dense-prior mode)
    // prior; sets `response.failed` when no key frame could be shared or the
    // prior could not be formed. The SLAM map's values are not changed. Only
    // what `adjustedBySlam` accepts goes back (all when it is empty); the
    // window keeps its own estimate of the rest: plain copies of those shared
    // key frames; anchors among those key frames; a dense prior only when it
    // accepts every shared key frame.
    virtual void compute(slam::Map &slamMap, const VariableIdSet &messageShared, SlamToVioResponse &response,
                         const AdjustedBySlam &adjustedBySlam) = 0;
};

} // namespace aft

#endif
