#ifndef ORVANTA_AFT_EXCHANGE_RESPONSE_APPLICATION_H
#define ORVANTA_AFT_EXCHANGE_RESPONSE_APPLICATION_H

// Writes a SLAM response into the VIO map (the handle's half of an
// exchange that runs on the VIO thread).

#include "aft/exchange/back_end_settings.h"
#include "aft/window/slam_back_end.h"

#include <vector>

namespace aft {

struct SlamToVioResponse;

// What SLAM currently shares with the window, as the handle publishes it.
struct SharedKeyFrames {
    VariableIdSet variables;
    // Key frames the last applied response wrote, ascending by id.
    std::vector<slam::VariableId> updated;
};

// Applies a response that did not fail: its map transform first, then, when
// every key frame it shares is still in the window, its dense prior and its
// key frames. `newestSentId` stays shared whatever the response says.
void applyResponse(const SlamToVioResponse &response, const BackEndSettings &settings, int newestSentId,
                   slam::Map &vioMap, SharedKeyFrames &shared);

} // namespace aft

#endif
