#include "replay/frame_dispatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using odometry::InputSample;
using replay::FrameInput;

InputSample::Frame entry(std::int32_t colorFormat, bool hasDepth = false, bool sizeFromVideo = false) {
    InputSample::Frame frame;
    frame.colorFormat = colorFormat;
    frame.hasDepth = hasDepth;
    frame.sizeFromVideo = sizeFromVideo;
    return frame;
}

TEST(FrameDispatch, TheFirstMatchingInputIsChosen) {
    const std::int32_t GRAY = 1, NONE = 0, GRAY16 = 7;
    const replay::FrameDispatchSettings STEREO{true, false, false}, MONO{false, false, false},
        FRONTEND{true, true, false}, PRE_TRACKED{true, false, true}, BOTH{true, true, true};
    struct Case {
        const char *what;
        std::vector<InputSample::Frame> frames;
        int videoCameras;
        replay::FrameDispatchSettings settings;
        FrameInput expected;
    };
    const std::vector<Case> cases = {
        {"two videos, stereo", {entry(GRAY), entry(GRAY)}, 2, STEREO, FrameInput::STEREO},
        {"one video", {entry(GRAY)}, 1, STEREO, FrameInput::MONO},
        {"one video, size from the video", {entry(GRAY, false, true)}, 1, STEREO, FrameInput::MONO_WITH_FEATURES},
        {"no colour, no video", {entry(NONE)}, 0, STEREO, FrameInput::FEATURES_ONLY},
        {"no colour but videos", {entry(NONE), entry(NONE)}, 2, STEREO, FrameInput::FEATURES_ONLY},
        {"depth without stereo", {entry(GRAY, true)}, 1, MONO, FrameInput::FEATURES_ONLY},
        {"grey without video", {entry(GRAY)}, 0, STEREO, FrameInput::NO_VIDEO},
        {"colour and depth videos", {entry(GRAY), entry(GRAY16, true)}, 2, STEREO, FrameInput::COLOR_AND_DEPTH_VIDEOS},
        {"depth in the first entry", {entry(GRAY, true)}, 1, STEREO, FrameInput::DEPTH_IN_FIRST_FRAME},
        {"three videos", {entry(GRAY), entry(GRAY), entry(GRAY)}, 3, STEREO, FrameInput::STEREO},
        {"frontend input before all", {entry(NONE)}, 0, FRONTEND, FrameInput::FRONTEND},
        {"frontend input over pre-tracked", {entry(GRAY)}, 1, BOTH, FrameInput::FRONTEND},
        {"pre-tracked without video", {entry(GRAY)}, 0, PRE_TRACKED, FrameInput::PRE_TRACKED},
        {"pre-tracked with depth", {entry(GRAY), entry(GRAY16, true)}, 2, PRE_TRACKED, FrameInput::PRE_TRACKED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(replay::chooseFrameInput(c.frames, c.videoCameras, c.settings), c.expected) << c.what;
    }
}

} // namespace
