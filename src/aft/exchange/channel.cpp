#include "aft/exchange/channel.h"

#include "aft/exchange/channel_kinds.h"
#include "parameters/parameters.h"

namespace aft {
namespace {

constexpr std::size_t NO_LIMIT_QUEUE_LENGTH = 15;

} // namespace

std::unique_ptr<Channel> Channel::build(std::unique_ptr<SyncSlam> step, const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    if (!slam.asyncSlam) return buildChannelSync(std::move(step));
    // Without pipelined responses each message is answered before the next.
    // The pending-result limit's 0 means "no limit", which a fixed set of
    // slots cannot hold: the length the tuned sliding-window set gives.
    std::size_t queueLength = 1;
    if (slam.slamResultsWhenReady) {
        queueLength = slam.maxPendingSlamResults > 0 ? slam.maxPendingSlamResults : NO_LIMIT_QUEUE_LENGTH;
    }
    return buildChannelAsync(std::move(step), queueLength, parameters.core.slamCpuAffinity);
}

} // namespace aft
