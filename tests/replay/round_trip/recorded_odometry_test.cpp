// A session with the engine's own odometry, fed a still stereo scene,
// records its inputs; replaying that folder through a fresh session gives
// the same outputs, field for field.

#include "orvanta/replay.h"
#include "orvanta/vio.h"
#include "orvanta/vio_output.h"
#include "support/scratch_folder.h"
#include "support/synthetic_images.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int ODOMETRY_WIDTH = 320;
constexpr int ODOMETRY_HEIGHT = 240;
constexpr double FOCAL = 250.0;
constexpr double DEPTH = 3.0;
constexpr double BASELINE = 0.1;

std::string calibrationJson() {
    const auto camera = [](double x) {
        return R"({"imuToCamera": [[1,0,0,)" + std::to_string(-x) +
               R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
        "focalLengthX": 250, "focalLengthY": 250, "principalPointX": 160, "principalPointY": 120,
        "imageWidth": 320, "imageHeight": 240})";
    };
    return R"({"cameras": [)" + camera(0.0) + "," + camera(BASELINE) + "]}";
}

struct Outputs {
    std::mutex mutex;
    std::vector<std::string> json;

    std::function<void(std::shared_ptr<const orvanta::VioOutput>)> callback() {
        return [this](std::shared_ptr<const orvanta::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            json.push_back(output->asJson());
        };
    }
};

TEST(RecordedOdometry, ReplayGivesTheOutputsOfTheRecordedSession) {
    ScratchFolder folder;
    const std::vector<test::Blob> blobs =
        test::randomBlobs(ODOMETRY_WIDTH, ODOMETRY_HEIGHT, ODOMETRY_WIDTH * ODOMETRY_HEIGHT / 150, 7);
    cv::Mat left = test::renderBlobs(ODOMETRY_WIDTH, ODOMETRY_HEIGHT, blobs);
    cv::Mat right = test::renderBlobs(ODOMETRY_WIDTH, ODOMETRY_HEIGHT, blobs, -FOCAL * BASELINE / DEPTH, 0.0);
    ASSERT_TRUE(left.isContinuous() && right.isContinuous());

    Outputs live;
    {
        auto session = orvanta::Vio::builder()
                           .setCalibrationJSON(calibrationJson())
                           .setConfigurationYAML(
                               "useStereo: true\nvioThread: false\noutputThreads: false\nrecordingRawFrames: true\n")
                           .setRecordingFolder(folder.str())
                           .build();
        session->setOutputCallback(live.callback());
        // Three seconds at rest: IMU at 100 Hz, stereo frames at 20 Hz, each
        // processed in the input call (vioThread off), as the replay does, and
        // delivered there too, so that none is left undelivered when the
        // session ends however late a delivery thread would run.
        for (int k = 0; k < 300; ++k) {
            const double t = 0.01 * k;
            session->addGyro(t, {0.0, 0.0, 0.0});
            session->addAcc(t, {0.0, -9.81, 0.0});
            if (k % 5 == 2)
                session->addStereoFrame(t, ODOMETRY_WIDTH, ODOMETRY_HEIGHT, left.ptr<std::uint8_t>(),
                                        right.ptr<std::uint8_t>(), orvanta::ColorFormat::GRAY, k / 5);
        }
    }
    // Repeated images are skipped by the duplicate-frame check, except every
    // few tenths of a second.
    ASSERT_GE(live.json.size(), 5u);

    Outputs replayed;
    auto replay =
        orvanta::Replay::builder(folder.str(), orvanta::Vio::builder().setConfigurationYAML("useStereo: true\n"))
            .build();
    replay->setOutputCallback(replayed.callback());
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay->close();

    ASSERT_EQ(replayed.json.size(), live.json.size());
    for (std::size_t i = 0; i < live.json.size(); ++i) EXPECT_EQ(replayed.json[i], live.json[i]) << i;
}

} // namespace
