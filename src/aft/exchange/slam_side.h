#ifndef ORVANTA_AFT_EXCHANGE_SLAM_SIDE_H
#define ORVANTA_AFT_EXCHANGE_SLAM_SIDE_H

// The SLAM side of the sliding-window back end as the channel sees it: one
// step takes a message and writes the response. The step's owner destroys it
// on its own thread, which runs the final adjustment and saves the map.

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
}

namespace aft {

struct SlamToVioResponse;
struct VioToSlamMessage;

class SyncSlam {
public:
    // The debug publisher may be null.
    using Builder = std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &, slam::DebugPublisher *)>;

    virtual ~SyncSlam() = default;
    // Sets `response.failed` when the step failed; the response is then not
    // to be applied.
    virtual void step(VioToSlamMessage &message, SlamToVioResponse &response) = 0;
};

} // namespace aft

#endif
