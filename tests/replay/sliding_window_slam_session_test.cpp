// A whole replay into a real session whose sliding-window back end exchanges
// with its SLAM side on the channel's worker thread: the VIO thread fills and
// reads while the worker steps, and shutdown joins the worker and saves the
// SLAM map. Also run under ThreadSanitizer.

#include "orvanta/replay.h"
#include "orvanta/vio.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "support/scratch_folder.h"
#include "support/synthetic_recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

TEST(SlidingWindowSlamSession, AnAsynchronousExchangeRunsAWholeReplay) {
    ScratchFolder folder;
    const std::string mapPath = folder.file("map.bin");
    // Exchanges every fourth step, so that the short walk sends several
    // messages after the warm-up; two may be pending at once.
    const std::string yaml = "useAft: true\nuseSlam: true\nasyncSlam: true\nmaxPendingSlamResults: 2\n"
                             "slamExchangeInterval: 4\nmapSavePath: " +
                             mapPath + "\n";
    orvanta::Vio::Builder session = orvanta::Vio::builder().setConfigurationYAML(yaml);
    // The first second (30 frame sets): five messages after the warm-up, a
    // few seconds under ThreadSanitizer.
    std::unique_ptr<orvanta::Replay> replay =
        orvanta::Replay::builder(test::generatedRecordingFolder(test::STEREO_WALK_WITH_DEPTH), session)
            .setStopTime(1.0)
            .build();
    replay->setPlaybackSpeed(-1);
    std::mutex mutex;
    struct Seen {
        orvanta::TrackingStatus status;
        orvanta::Pose pose;
    };
    std::vector<Seen> outputs;
    replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back({output->status, output->pose});
    });
    replay->runReplay();
    ASSERT_NO_THROW(replay->close());

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(outputs.empty());
    int tracking = 0;
    for (const Seen &output : outputs) {
        EXPECT_NE(output.status, orvanta::TrackingStatus::LOST_TRACKING) << output.pose.time;
        tracking += output.status == orvanta::TrackingStatus::TRACKING;
        EXPECT_TRUE(std::isfinite(output.pose.position.x) && std::isfinite(output.pose.position.y) &&
                    std::isfinite(output.pose.position.z))
            << output.pose.time;
    }
    EXPECT_GT(tracking, 0);
    // The worker stepped the messages: the map it saved at shutdown holds
    // their key frames.
    ASSERT_TRUE(std::filesystem::exists(mapPath));
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::loadMap(*map, mapPath, false);
    EXPECT_GE(map->keyFrameCount(), 3u);
}

} // namespace
