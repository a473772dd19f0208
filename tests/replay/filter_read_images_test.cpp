/*
 * Runs scripted samples through the stage that reads camera images, backed by a real folder of PNG
 * frames. frames() makes a sample with one frame entry and pngCamera() supplies the video for
 * camera 0; each test then pulls samples with next() and looks at the image map and the frame
 * entries. The tests cover both modes of the stage: with decoding, images are attached and samples
 * past the end of the video lose their frames; without it, entries are kept and only missing sizes
 * are filled in.
 */
#include "replay/filters/filter_read_images.h"
#include "replay_fixture.h"
#include "scripted_input.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

using odometry::InputFilter;
using odometry::InputSample;

using ListInput = test::ScriptedInput;

// The entry has the size of the PNG frames but colour format 0, so a later value of 1 must have
// been set by the stage.
InputSample frames(int number) {
    InputSample s;
    s.frameNumber = number;
    s.frames = std::vector<InputSample::Frame>(1);
    (*s.frames)[0].width = 48;
    (*s.frames)[0].height = 32;
    (*s.frames)[0].colorFormat = 0;
    return s;
}

std::unique_ptr<odometry::ReplayVideoInputs> pngCamera() {
    auto inputs = std::make_unique<odometry::ReplayVideoInputs>();
    VideoInput::Settings settings;
    settings.path = fixture("png/frames1");
    settings.imageFolder = true;
    settings.readAhead = false;
    // The key 0 has to match the camera number in the list given to the stage and in the image
    // map.
    inputs->videos[0] = VideoInput::build(settings);
    inputs->frameSizes[0] = {48, 32, 48, 32, 1.0};
    return inputs;
}

TEST(FilterReadImages, AttachesDecodedImagesTurnedAsAsked) {
    struct Case {
        int rotation;
        int width;
        int height;
    };
    // Rotations 1 and 3 are quarter turns and swap 48 x 32 to 32 x 48. The others keep the size,
    // so this check cannot tell a half turn from none.
    for (const Case &c : {Case{-1, 48, 32}, Case{0, 48, 32}, Case{1, 32, 48}, Case{2, 48, 32}, Case{3, 32, 48}}) {
        auto stage = odometry::createFilterReadImages(
            std::make_shared<ListInput>(std::vector<InputSample>{frames(0), frames(1)}), {0}, pngCamera(),
            {c.rotation});
        InputSample s;
        ASSERT_TRUE(stage->next(s));
        ASSERT_TRUE(s.images && s.images->count(0));
        const util::Bitmap &image = *s.images->at(0);
        EXPECT_EQ(image.getWidth(), c.width) << c.rotation;
        EXPECT_EQ(image.getHeight(), c.height) << c.rotation;
        EXPECT_EQ((*s.frames)[0].width, c.width) << c.rotation << ": the entry follows the image";
        EXPECT_EQ((*s.frames)[0].colorFormat, 1) << "the source's grey";
    }
}

TEST(FilterReadImages, FramesBeyondTheVideoAreDroppedWithOneWarning) {
    // The folder holds frames 0 to 6.
    std::vector<InputSample> samples;
    // Nine samples meet seven images, so numbers 7 and 8 have nothing to read.
    for (int n = 0; n < 9; ++n) samples.push_back(frames(n));
    auto stage = odometry::createFilterReadImages(std::make_shared<ListInput>(samples), {0}, pngCamera());
    testing::internal::CaptureStderr();
    InputSample s;
    for (int n = 0; n < 9; ++n) {
        ASSERT_TRUE(stage->next(s));
        // A sample past the end still comes through next(), but with both its frames and its
        // images unset.
        EXPECT_EQ(s.frames.has_value(), n < 7) << n;
        EXPECT_EQ(s.images.has_value(), n < 7) << n;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The exact comparison shows that frame 8 adds no second warning.
    EXPECT_EQ(err, "Orvanta WARN: Failed to read frame #7 of camera #0. Likely video file ended before expected.\n");
}

TEST(FilterReadImages, WithoutDecodingTheListedCamerasOnlyGetTheirSizes) {
    struct Case {
        std::vector<int> cameras;
        bool decode;
        bool decoded;
        int width; // of an entry that comes without a size
    };
    // Decoding leaves the entry's size as the recording gave it. An empty list
    // is made from the frame entries only when decoding, and such a list has
    // its sizes completed, not its images decoded.
    for (const Case &c : {Case{{0}, true, true, 0}, Case{{0}, false, false, 48}, Case{{}, true, false, 48},
                          Case{{}, false, false, 0}}) {
        // A width and height of 0 stand for an entry recorded without a size.
        InputSample unsized = frames(0);
        (*unsized.frames)[0].width = 0;
        (*unsized.frames)[0].height = 0;
        auto stage = odometry::createFilterReadImages(std::make_shared<ListInput>(std::vector<InputSample>{unsized}),
                                                      c.cameras, pngCamera(), {}, false, c.decode);
        InputSample s;
        ASSERT_TRUE(stage->next(s));
        // The image map is set in all four cases, even when it holds nothing, so the next check
        // has to look for camera 0 in it.
        ASSERT_TRUE(s.frames && s.images) << c.decode << c.cameras.size();
        EXPECT_EQ(s.images->count(0) == 1, c.decoded) << c.decode << c.cameras.size();
        EXPECT_EQ((*s.frames)[0].width, c.width) << c.decode << c.cameras.size();
    }
}

TEST(FilterReadImages, WithoutDecodingFramesBeyondTheVideoStay) {
    // The folder holds frames 0 to 6.
    auto stage = odometry::createFilterReadImages(std::make_shared<ListInput>(std::vector<InputSample>{frames(8)}), {0},
                                                  pngCamera(), {}, false, false);
    // Frame 8 does not exist, but nothing is decoded, so its absence causes no warning and the
    // entry keeps its size.
    testing::internal::CaptureStderr();
    InputSample s;
    ASSERT_TRUE(stage->next(s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(s.frames && s.images);
    EXPECT_TRUE(s.images->empty());
    EXPECT_EQ((*s.frames)[0].width, 48);
}

} // namespace
