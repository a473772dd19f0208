/*
 * Checks how a frames sample becomes a call on the session: first the bare choice of an input kind
 * from frame entries, video count and settings, then the calls dispatchFrames makes once images,
 * features and settings are put together. Small helpers build frame entries, which the tests place
 * in a sample and dispatch to a strict mock, so a call that was not expected fails the test as
 * surely as a missing one. Each scenario makes its own FrameDispatchState and hands it to its
 * dispatches by reference, so repeated calls in one scenario share it.
 */
#include "mock_vio.h"
#include "replay/session/frame_dispatch.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using odometry::InputSample;
using replay::FrameInput;

// Size, time and features keep the defaults of Frame, so a test that checks one of these must set
// it on the returned entry.
InputSample::Frame entry(std::int32_t colorFormat, bool hasDepth = false, bool sizeFromVideo = false) {
    InputSample::Frame frame;
    frame.colorFormat = colorFormat;
    frame.hasDepth = hasDepth;
    frame.sizeFromVideo = sizeFromVideo;
    return frame;
}

// The one point makes the feature list non-empty, which is what tells PRE_TRACKED_STEREO from
// PRE_TRACKED in the table below; its id and position play no part there.
InputSample::Frame tracked(std::int32_t colorFormat, bool hasDepth = false) {
    InputSample::Frame frame = entry(colorFormat, hasDepth);
    frame.features = {{1, 2.0f, 3.0f}};
    return frame;
}

TEST(FrameDispatch, TheFirstMatchingInputIsChosen) {
    const std::int32_t GRAY = 1, NONE = 0, GRAY16 = 7;
    // The flags are, in order, stereo, frontend input and pre-tracked input; the text is the
    // recording's name as it appears in messages.
    const replay::FrameDispatchSettings STEREO{true, false, false, ""}, MONO{false, false, false, ""},
        FRONTEND{true, true, false, ""}, PRE_TRACKED{true, false, true, ""}, BOTH{true, true, true, ""},
        PRE_TRACKED_MONO{false, false, true, ""};
    struct Case {
        const char *what;
        std::vector<InputSample::Frame> frames;
        int videoCameras;
        replay::FrameDispatchSettings settings;
        FrameInput expected;
    };
    // The rows fix the precedence. Frontend input wins over pre-tracked, and both win over the
    // checks for videos: one grey entry with no video is NO_VIDEO under STEREO but PRE_TRACKED
    // under PRE_TRACKED. PRE_TRACKED_STEREO needs stereo on and features in both entries, neither
    // with depth; if one of these fails, the choice falls back to PRE_TRACKED.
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
        {"pre-tracked stereo features", {tracked(GRAY), tracked(GRAY)}, 2, PRE_TRACKED, FrameInput::PRE_TRACKED_STEREO},
        {"stereo features alone", {tracked(NONE), tracked(NONE)}, 0, PRE_TRACKED, FrameInput::PRE_TRACKED_STEREO},
        {"camera 0's features alone", {tracked(GRAY), entry(GRAY)}, 2, PRE_TRACKED, FrameInput::PRE_TRACKED},
        {"stereo features played mono", {tracked(GRAY), tracked(GRAY)}, 2, PRE_TRACKED_MONO, FrameInput::PRE_TRACKED},
        {"features with depth", {tracked(GRAY), tracked(GRAY16, true)}, 2, PRE_TRACKED, FrameInput::PRE_TRACKED},
    };
    for (const Case &c : cases) {
        // The rows share this one assertion, so the streamed text is what names the failing row.
        EXPECT_EQ(replay::chooseFrameInput(c.frames, c.videoCameras, c.settings), c.expected) << c.what;
    }
}

odometry::FreakDescriptorFeature freak(float x, float y, float response, float scale, std::uint8_t fill) {
    odometry::FreakDescriptorFeature f;
    // With the whole descriptor holding one value, a look at a single byte is enough to tell which
    // feature a record came from.
    f.descriptor.fill(fill);
    f.x = x;
    f.y = y;
    f.response = response;
    f.scale = scale;
    // Differs from the -1 that the test expects in the record's unused field, so passing this
    // value on would be noticed.
    f.extra = 17.0f;
    return f;
}

// Pre-tracked frames hand their FREAK features to the session with the frame,
// as the session's FREAK input records.
TEST(FrameDispatch, PreTrackedFramesCarryTheirFreakFeatures) {
    InputSample sample;
    // Differs from the 9 given to dispatchFrames; the set is expected to carry 9, so its number
    // comes from the argument and not from the sample.
    sample.frameNumber = 4;
    InputSample::Frame first = entry(1), second = entry(1);
    // The second entry gets no time: the set's single time of 2.5 is camera 0's.
    first.time = 2.5;
    first.width = second.width = 64;
    first.height = second.height = 48;
    // Camera 0 alone gets features, so the test also covers a frame without extra data, whose type
    // must be 0.
    first.freakFeatures = {freak(10, 11, 0.5f, 3.0f, 0xAB), freak(20, 21, 0.25f, 7.0f, 0xCD)};
    sample.frames = std::vector<InputSample::Frame>{first, second};

    testing::StrictMock<test::MockVio> vio;
    std::vector<tracker::FreakInputFeature> seen;
    std::vector<std::int32_t> types;
    std::size_t frameCount = 0;
    // The set is examined inside the call and its records are copied out, because the pointers
    // need not stay valid once dispatchFrames returns.
    EXPECT_CALL(vio, addFrameSet(testing::_)).WillOnce([&](const orvanta::InputFrameSet *set) {
        frameCount = set->frameCount;
        EXPECT_EQ(set->number, 9);
        EXPECT_DOUBLE_EQ(set->time, 2.5);
        for (std::size_t i = 0; i < set->frameCount; ++i) {
            types.push_back(set->frames[i].extraDataType);
            // The type is collected before this test, so a frame without extra data still adds its
            // entry to the list compared later.
            if (!set->frames[i].extraData) continue;
            const auto *list = static_cast<const tracker::FreakInputList *>(set->frames[i].extraData);
            seen.assign(list->records, list->records + list->count);
        }
    });
    replay::FrameDispatchState state;
    replay::dispatchFrames(vio, sample, 0, {true, false, true, ""}, 9, state);

    ASSERT_EQ(frameCount, 2u);
    EXPECT_EQ(types, (std::vector<std::int32_t>{tracker::FREAK_INPUT_DATA_TYPE, 0}));
    // Stops the test here on a wrong count, since the checks below index both records.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].descriptor[0], 0xAB);
    // Byte 63 is the last of the descriptor, so together with byte 0 above it shows that the copy
    // covers both ends.
    EXPECT_EQ(seen[1].descriptor[63], 0xCD);
    EXPECT_FLOAT_EQ(seen[1].x, 20.0f);
    EXPECT_FLOAT_EQ(seen[1].y, 21.0f);
    EXPECT_FLOAT_EQ(seen[1].response, 0.25f);
    EXPECT_FLOAT_EQ(seen[1].unused, -1.0f);
    EXPECT_EQ(seen[1].scale, 7);
}

// Which session input each kind of frames sample reaches, and with what.
TEST(FrameDispatch, EachCaseCallsItsSessionInput) {
    const std::int32_t GRAY = 1, NONE = 0;
    // The number of images is independent of the number of frame entries, which lets a test
    // describe a camera whose video is lacking. Images are half as high as wide: a width of 32
    // gives the 32 by 16 expected below. The image map exists even when it holds no image.
    auto withImages = [](std::vector<InputSample::Frame> frames, int images, int width) {
        InputSample s;
        s.frameNumber = 3;
        s.frames = std::move(frames);
        s.images.emplace();
        for (int i = 0; i < images; ++i) {
            (*s.images)[i] = util::Bitmap::create(width, width / 2, orvanta::ColorFormat::GRAY);
        }
        return s;
    };
    using testing::_;
    {
        // The decoded image's size goes in, not the data line's (the video
        // may have been resized).
        testing::StrictMock<test::MockVio> vio;
        InputSample::Frame mono = entry(GRAY);
        mono.width = 640;
        mono.height = 480;
        EXPECT_CALL(vio, addMonoFrame(_, 32, 16, testing::NotNull(), orvanta::ColorFormat::GRAY, 7));
        replay::FrameDispatchState state;
        replay::dispatchFrames(vio, withImages({mono}, 1, 32), 1, {true, false, false, ""}, 7, state);
    }
    {
        // Stereo frames lines with only camera 0's frames play mono, said
        // once; with stereo off that is what was asked for.
        for (const bool stereo : {true, false}) {
            // Made anew in each turn, so the count of two calls is verified when the turn ends,
            // for each stereo setting by itself.
            testing::StrictMock<test::MockVio> vio;
            EXPECT_CALL(vio, addMonoFrame(_, 32, 16, testing::NotNull(), orvanta::ColorFormat::GRAY, 7)).Times(2);
            // Both dispatches use this state; with a new one for the second call, the test could
            // not tell a warning given once from one given per state.
            replay::FrameDispatchState state;
            const auto sample = withImages({entry(GRAY), entry(GRAY)}, 1, 32);
            // The capture spans both dispatches, so a repeated warning would lengthen the text and
            // fail the comparison.
            testing::internal::CaptureStderr();
            replay::dispatchFrames(vio, sample, 1, {stereo, false, false, "rec"}, 7, state);
            replay::dispatchFrames(vio, sample, 1, {stereo, false, false, "rec"}, 7, state);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      stereo ? "Orvanta WARN: The frames lines hold 2 cameras, but `rec` has no "
                               "data2.<ts|mov|avi|mp4|mkv|bin> or frames2/00000000.png; replaying camera #0 alone.\n"
                             : "");
        }
    }
    {
        testing::StrictMock<test::MockVio> vio;
        EXPECT_CALL(vio, addStereoFrame(_, 32, 16, testing::NotNull(), testing::NotNull(), _, 7));
        replay::FrameDispatchState state;
        replay::dispatchFrames(vio, withImages({entry(GRAY), entry(GRAY)}, 2, 32), 2, {true, false, false, ""}, 7,
                               state);
    }
    {
        testing::StrictMock<test::MockVio> vio;
        InputSample::Frame features = entry(NONE);
        features.features = {{5, 1.0f, 2.0f}};
        // Without colour the points go in by themselves, one here. The size is left open by the
        // matcher because the entry sets none.
        EXPECT_CALL(vio, addMonoFeatures(_, _, _, testing::NotNull(), 1u, 7));
        replay::FrameDispatchState state;
        replay::dispatchFrames(vio, withImages({features}, 0, 32), 0, {true, false, false, ""}, 7, state);
    }
    {
        // Pre-tracked stereo features go in as pairs of camera 0's and camera
        // 1's point of one id; an id that one camera lacks is left out.
        testing::StrictMock<test::MockVio> vio;
        InputSample::Frame left = entry(GRAY), right = entry(GRAY);
        left.width = right.width = 64;
        left.height = right.height = 48;
        // Camera 1 lists its points in another order and with another stray id, so pairing by
        // position would fail. Ids 4 and 9 are in both lists and give two pairs; 7 and 8 each lack
        // a partner. The pairs come out in camera 0's order.
        left.features = {{4, 10.0f, 11.0f}, {7, 20.0f, 21.0f}, {9, 30.0f, 31.0f}};
        right.features = {{9, 25.0f, 31.5f}, {4, 5.0f, 11.25f}, {8, 1.0f, 1.0f}};
        std::vector<orvanta::StereoFeature> seen;
        EXPECT_CALL(vio, addStereoFeatures(_, 64, 48, testing::NotNull(), 2u, 7))
            .WillOnce(
                [&](double, int, int, const orvanta::StereoFeature *f, std::size_t n, int) { seen.assign(f, f + n); });
        replay::FrameDispatchState state;
        replay::dispatchFrames(vio, withImages({left, right}, 2, 64), 2, {true, false, true, ""}, 7, state);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].id, 4);
        EXPECT_FLOAT_EQ(seen[0].firstPoint.x, 10.0f);
        EXPECT_FLOAT_EQ(seen[0].secondPoint.x, 5.0f);
        EXPECT_FLOAT_EQ(seen[0].secondPoint.y, 11.25f);
        EXPECT_EQ(seen[1].id, 9);
        EXPECT_FLOAT_EQ(seen[1].firstPoint.y, 31.0f);
        EXPECT_FLOAT_EQ(seen[1].secondPoint.x, 25.0f);
    }
    {
        // Without an expectation the strict mock rejects any call, so the error has to come before
        // the session is touched.
        testing::StrictMock<test::MockVio> vio;
        replay::FrameDispatchState state;
        EXPECT_EQ(
            errorOf([&] {
                replay::dispatchFrames(vio, withImages({entry(GRAY)}, 0, 32), 0, {true, false, false, "rec"}, 7, state);
            }),
            "Orvanta error: Unknown data/video combination: the frames lines need images, but `rec` has no "
            "data.<ts|mov|avi|mp4|mkv|bin> or frames1/00000000.png.");
    }
}

} // namespace
