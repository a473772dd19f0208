/*
 * Checks how the parameters and the recording together decide which cameras are opened, how many
 * frames are skipped and at what size images are delivered. Each test fills in the command line
 * record, calls run() on a fixture and then examines the result, so parameters set after run()
 * have no effect. The expected values follow from fixtures of 48 x 32 pixels at 30 frames per
 * second.
 */
#include "parameters/command_line_parameters.h"
#include "replay/reader/input.h"
#include "replay/video/replay_video_setup.h"
#include "replay_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct VideoSetup {
    CommandLineParameters record;
    replay::VideoSetupResult result;
    std::string warnings;

    // Stderr is captured around the setup alone, so warnings holds nothing that the reader printed
    // while it was created.
    void run(const std::string &folder) {
        auto reader = odometry::createInputJSONL(fixture(folder), record.parameters, false);
        testing::internal::CaptureStderr();
        result = replay::setUpVideos(*reader, record, nlohmann::json::object(), false);
        warnings = testing::internal::GetCapturedStderr();
    }
};

TEST(ReplayVideoSetup, CamerasFollowTheStereoSwitch) {
    for (bool stereo : {true, false}) {
        VideoSetup s;
        s.record.parameters.tracker.useStereo = stereo;
        s.run("png_stereo");
        EXPECT_EQ(s.result.cameras, stereo ? (std::vector<int>{0, 1}) : (std::vector<int>{0}));
        EXPECT_EQ(s.result.inputs->videos.size(), s.result.cameras.size());
    }
}

TEST(ReplayVideoSetup, TargetRateSetsTheSubsampling) {
    // The fixture runs at 30 frames per second.
    struct Case {
        double target;
        int stride;
        int subsampling;
        double rate;
    };
    for (const Case &c : {Case{10, -1, 3, 10}, Case{100, -1, 1, 30}, Case{-1, -1, -1, 30}, Case{10, 2, 2, 15}}) {
        VideoSetup s;
        s.record.parameters.tracker.cameraFps = c.target;
        s.record.parameters.tracker.frameStride = c.stride;
        s.run("png");
        EXPECT_EQ(s.result.inputs->frameSubsampling, c.subsampling) << c.target << " " << c.stride;
        EXPECT_NEAR(s.result.inputs->frameRate, c.rate, 1e-9) << c.target << " " << c.stride;
    }
}

TEST(ReplayVideoSetup, WidthTargetsScaleDownOnlyUnlessUpsamplingIsAsked) {
    // Target 24 gives 24 / 48 = 0.5 and a height of 16, while target 96 changes nothing. The
    // upsampling option with 96 does enlarge, by 2.0 to 96 x 64, and warns.
    struct Case {
        int upsample;
        int target;
        int width;
        int height;
        double scale;
        bool warns;
    };
    // The fixture is 48 x 32.
    for (const Case &c : {Case{-1, 24, 24, 16, 0.5, false}, Case{-1, 96, 48, 32, 1.0, false},
                          Case{96, -1, 96, 64, 2.0, true}, Case{-1, -1, 48, 32, 1.0, false}}) {
        VideoSetup s;
        s.record.options.targetFrameWidthUpsample = {c.upsample};
        s.record.parameters.tracker.frameTargetWidths = {c.target};
        s.run("png");
        const auto &size = s.result.inputs->frameSizes.at(0);
        EXPECT_EQ(size.videoWidth, 48);
        EXPECT_EQ(size.width, c.width) << c.upsample << " " << c.target;
        EXPECT_EQ(size.height, c.height) << c.upsample << " " << c.target;
        EXPECT_EQ(size.scale, c.scale) << c.upsample << " " << c.target;
        EXPECT_EQ(s.warnings.find("Orvanta WARN: Upsampling algorithm frame input.") != std::string::npos, c.warns);
        std::shared_ptr<util::Bitmap> image;
        // Decodes a real frame, because the computed size alone would not show that the video
        // applies it.
        s.result.inputs->videos.at(0)->frame(image, 0);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->getWidth(), c.width) << "the source delivers that size";
    }
}

} // namespace
