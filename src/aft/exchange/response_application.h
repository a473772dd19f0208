#ifndef ORVANTA_AFT_EXCHANGE_RESPONSE_APPLICATION_H
#define ORVANTA_AFT_EXCHANGE_RESPONSE_APPLICATION_H

// Writes a SLAM response into the VIO map (the handle's half of an
// exchange that runs on the VIO thread).

#include "aft/exchange/back_end_settings.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/window/slam_back_end.h"

#include <absl/container/flat_hash_map.h>

#include <vector>

namespace aft {

struct SlamToVioResponse;

// What SLAM currently shares with the window, as the handle publishes it.
struct SharedKeyFrames {
    VariableIdSet variables;
    // Key frames the window holds fixed at SLAM's answer, ascending by id:
    // those the last applied response wrote, and the corrected ones below.
    std::vector<slam::VariableId> updated;
    // The key frames taken as SLAM's corrections of the window's own
    // estimates (see `SentEstimates`), by this or an earlier response: held
    // until the window drops them. Released after one adjustment, a
    // corrected key frame was pulled back to the window's own estimate by
    // the key frames and points the correction did not move, and the
    // outputs stepped back after every answer.
    std::vector<slam::VariableId> corrected;
};

// The window's estimates as the last message gave them to SLAM, by key-frame
// id, when SLAM adjusts on schedule. SLAM's answer is computed from these,
// and it reaches the window an exchange later, when the window has improved
// them with newer frames: the answer is then applied as SLAM's correction of
// the sent estimate on top of the window's newer one. Overwriting would throw
// away what the window learnt in between, and holding the old value fixed
// until the next answer would hold the window to it.
using SentEstimates = absl::flat_hash_map<int, WindowKeyFrameEstimate>;

// Applies a response that did not fail: its map transform first, then, when
// every key frame it shares is still in the window, its dense prior and its
// key frames. `newestSentId` stays shared whatever the response says. With
// `sent` (not null) a key frame the window holds and sent takes SLAM's
// correction instead of SLAM's estimate.
void applyResponse(const SlamToVioResponse &response, const BackEndSettings &settings, int newestSentId,
                   const SentEstimates *sent, slam::Map &vioMap, SharedKeyFrames &shared);

// Forgets the held corrections of key frames the window no longer has.
void releaseDroppedKeyFrames(const slam::Map &vioMap, SharedKeyFrames &shared);

} // namespace aft

#endif
