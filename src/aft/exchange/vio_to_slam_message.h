#ifndef ORVANTA_AFT_EXCHANGE_VIO_TO_SLAM_MESSAGE_H
#define ORVANTA_AFT_EXCHANGE_VIO_TO_SLAM_MESSAGE_H

// What the VIO side sends the SLAM side: a copy of the part of its window
// that SLAM has not seen yet and the key frames it shares. Messages live in
// the channel's slots and are refilled in place.

#include "aft/window/slam_back_end.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace slam {
class Map;
}
namespace tracker {
class FrameSet;
}

namespace aft {

// The window's current estimate of a key frame it sent before.
struct WindowKeyFrameEstimate {
    int id = -1;
    util::SE3d pose;
    bool hasSpeedAndBias = false;
    slam::SpeedAndBias speedAndBias;
};

struct VioToSlamMessage {
    // Created on the first fill, cleared and refilled on later ones.
    std::unique_ptr<slam::Map> map;
    // Key frames shared in this message; always holds the newest one sent.
    VariableIdSet sharedVariables;
    // The newest key frame's camera frames, only when it is also the VIO
    // map's newest key frame; null otherwise.
    std::shared_ptr<tracker::FrameSet> frameSet;
    // Only when SLAM adjusts its map on every exchange: the window's key
    // frames older than `map` that were sent before, so that SLAM starts
    // its adjustment from the window's estimates, not from its first copies.
    std::vector<WindowKeyFrameEstimate> olderEstimates;
    // Counts the messages the VIO side filled (from 1); the response names
    // the message it answers, which pipelined responses need to tell.
    std::uint64_t number = 0;
    // The number of the message whose answer the window applied last before
    // this fill (0: none). A message filled while an answer that moved key
    // frames was still on its way carries estimates without SLAM's change.
    std::uint64_t appliedAnswer = 0;

    VioToSlamMessage();
    ~VioToSlamMessage();
    VioToSlamMessage(VioToSlamMessage &&) noexcept;
    VioToSlamMessage &operator=(VioToSlamMessage &&) noexcept;
    VioToSlamMessage(const VioToSlamMessage &) = delete;
    VioToSlamMessage &operator=(const VioToSlamMessage &) = delete;

    // The message's map, created empty when the message has none yet.
    slam::Map &mapForFill();
};

} // namespace aft

#endif
