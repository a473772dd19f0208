#ifndef ORVANTA_AFT_EXCHANGE_CHANNEL_BACK_END_H
#define ORVANTA_AFT_EXCHANGE_CHANNEL_BACK_END_H

// The VIO side's handle on SLAM (aft::SlamBackEnd) over the channel: it
// turns the new part of the VIO window into messages and applies the
// responses that come back.

#include "aft/exchange/slam_side.h"
#include "aft/window/slam_back_end.h"

#include <memory>

namespace aft {

// Keeps its own copy of the settings it reads; builds the SLAM step with
// `buildStep` (given the parameters and the debug publisher, which may be
// null) and hands it to the channel the parameters choose.
std::unique_ptr<SlamBackEnd> buildBackEnd(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                          const SyncSlam::Builder &buildStep);

// The handle's entry of the sliding-window parts table, over that step.
SlamBackEnd::Builder backEndBuilder(SyncSlam::Builder buildStep);

} // namespace aft

#endif
