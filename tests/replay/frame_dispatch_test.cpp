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
    struct Case {
        const char *what;
        std::vector<InputSample::Frame> frames;
        int videoCameras;
        bool useStereo;
        FrameInput expected;
    };
    const std::vector<Case> cases = {
        {"two videos, stereo", {entry(GRAY), entry(GRAY)}, 2, true, FrameInput::STEREO},
        {"one video", {entry(GRAY)}, 1, true, FrameInput::MONO},
        {"one video, size from the video", {entry(GRAY, false, true)}, 1, true, FrameInput::MONO_WITH_FEATURES},
        {"no colour, no video", {entry(NONE)}, 0, true, FrameInput::FEATURES_ONLY},
        {"no colour but videos", {entry(NONE), entry(NONE)}, 2, true, FrameInput::FEATURES_ONLY},
        {"depth without stereo", {entry(GRAY, true)}, 1, false, FrameInput::FEATURES_ONLY},
        {"grey without video", {entry(GRAY)}, 0, true, FrameInput::NO_VIDEO},
        {"colour and depth videos", {entry(GRAY), entry(GRAY16, true)}, 2, true, FrameInput::COLOR_AND_DEPTH_VIDEOS},
        {"depth in the first entry", {entry(GRAY, true)}, 1, true, FrameInput::DEPTH_IN_FIRST_FRAME},
        {"three videos", {entry(GRAY), entry(GRAY), entry(GRAY)}, 3, true, FrameInput::STEREO},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(replay::chooseFrameInput(c.frames, c.videoCameras, c.useStereo), c.expected) << c.what;
    }
}

} // namespace
