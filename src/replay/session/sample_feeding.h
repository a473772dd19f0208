#ifndef ORVANTA_REPLAY_SESSION_SAMPLE_FEEDING_H
#define ORVANTA_REPLAY_SESSION_SAMPLE_FEEDING_H

// Feeds the sensor parts of one replayed sample (everything but its frames)
// into a session, in a fixed order.

#include "orvanta/vio.h"
#include "replay/reader/input_sample.h"

namespace api {
class InternalAPI;
}

namespace replay {

// `internal` (may be null) takes the inputs the public session lacks (lidar).
// `triggerTag` replaces the sample's trigger tag.
void feedSensorSamples(orvanta::Vio &vio, api::InternalAPI *internal, const odometry::InputSample &sample,
                       int triggerTag);

} // namespace replay

#endif
