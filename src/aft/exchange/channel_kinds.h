#ifndef ORVANTA_AFT_EXCHANGE_CHANNEL_KINDS_H
#define ORVANTA_AFT_EXCHANGE_CHANNEL_KINDS_H

// The two channels behind aft::Channel::build.

#include "aft/exchange/channel.h"

#include <cstddef>
#include <string>

namespace aft {

std::unique_ptr<Channel> buildChannelSync(std::unique_ptr<SyncSlam> step);
// `queueLength` slots (at least 1); the worker pins itself to `cpuList`
// (empty: no pinning).
std::unique_ptr<Channel> buildChannelAsync(std::unique_ptr<SyncSlam> step, std::size_t queueLength,
                                           const std::string &cpuList);

} // namespace aft

#endif
