#include "aft/exchange/channel.h"

#include "aft/exchange/channel_kinds.h"
#include "parameters/parameters.h"
#include "util/base/error.h"

namespace aft {

std::unique_ptr<Channel> Channel::build(std::unique_ptr<SyncSlam> step, const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    if (!slam.asyncSlam) return buildChannelSync(std::move(step));
    // Without pipelined responses each message is answered before the next.
    const std::size_t queueLength = slam.slamResultsWhenReady ? slam.maxPendingSlamResults : 1;
    ORVANTA_ASSERT(queueLength > 0, 128);
    return buildChannelAsync(std::move(step), queueLength, parameters.core.slamCpuAffinity);
}

} // namespace aft
