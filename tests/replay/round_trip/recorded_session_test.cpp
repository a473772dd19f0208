// A session fed synthetic IMU samples and stereo frames records them; the
// replay of that folder feeds the same inputs, images byte for byte, to a
// session whose odometry is a double.

#include "api/session/builder_data.h"
#include "api/session/session_doubles.h"
#include "orvanta/replay.h"
#include "support/scratch_folder.h"
#include "util/image/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace {

using testing::_;

// Width and height are also written as literals in the calibration JSON below, so a change here
// must be made there as well.
constexpr int SESSION_WIDTH = 48;
constexpr int SESSION_HEIGHT = 32;
constexpr int FRAMES = 6;
constexpr int IMU_PER_FRAME = 10;

// Both cameras get the same string, so they share one pose and the baseline is zero. That is
// enough here, because the odometry that would use the geometry is replaced by a double.
std::string sessionCalibrationJson() {
    const std::string camera = R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
        "focalLengthX": 40, "focalLengthY": 40, "principalPointX": 24, "principalPointY": 16,
        "imageWidth": 48, "imageHeight": 32})";
    return R"({"cameras": [)" + camera + "," + camera + "]}";
}

// Equality is exact, with no tolerance, so a time or component that changes in its last bit on the
// way through the recording fails the test.
struct Sample {
    double time;
    Eigen::Vector3d value;
    bool operator==(const Sample &other) const { return time == other.time && value == other.value; }
};

struct Seen {
    double time;
    std::vector<std::string> images;
    bool operator==(const Seen &other) const { return time == other.time && images == other.images; }
};

// Copies row by row because a matrix may have padding between rows. The result is tightly packed,
// as syntheticImage lays out its bytes, so the two can be compared directly.
std::string bytesOf(const util::Bitmap &bitmap) {
    const cv::Mat &mat = bitmap.getMat();
    std::string bytes;
    for (int row = 0; row < mat.rows; ++row) {
        bytes.append(mat.ptr<char>(row), std::size_t(mat.cols) * mat.elemSize());
    }
    return bytes;
}

// The sum wraps modulo 256: frame 5, camera 1, x = 47, y = 31 gives 145 + 101 + 141 + 155 = 542,
// stored as 30. The first pixel alone differs between the twelve images used, so a swapped camera
// or shifted frame shows up.
std::string syntheticImage(int frame, int camera) {
    std::string image(std::size_t(SESSION_WIDTH * SESSION_HEIGHT), '\0');
    for (int y = 0; y < SESSION_HEIGHT; ++y) {
        for (int x = 0; x < SESSION_WIDTH; ++x)
            image[std::size_t(y * SESSION_WIDTH + x)] = char(frame * 29 + camera * 101 + x * 3 + y * 5);
    }
    return image;
}

// A session whose odometry keeps every input it is given.
struct CapturingSession {
    std::vector<std::string> log;
    std::mutex mutex;
    std::vector<Sample> gyroscope, accelerometer;
    std::vector<Seen> frameSets;
    // Declared before the builder, which is initialised from it. Both hold the same object, so the
    // buildControl set in the constructor body reaches the sessions built later.
    std::shared_ptr<api::BuilderData> data = std::make_shared<api::BuilderData>();
    orvanta::Vio::Builder builder{data};

    explicit CapturingSession(const std::string &yaml) {
        builder.setCalibrationJSON(sessionCalibrationJson());
        builder.setConfigurationYAML(yaml);
        // The lambdas capture this, so a CapturingSession must stay in place and outlive the
        // session built from it. Both uses below declare the session or replay after it.
        data->parts.buildControl = [this](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                                          const odometry::ControlParts &) -> std::unique_ptr<odometry::Control> {
            auto made = std::make_unique<NiceControl>(&log);
            ON_CALL(*made, addGyro(_, _)).WillByDefault([this](double t, const Eigen::Vector3d &v) {
                std::lock_guard<std::mutex> lock(mutex);
                gyroscope.push_back({t, v});
            });
            ON_CALL(*made, addAcc(_, _)).WillByDefault([this](double t, const Eigen::Vector3d &v) {
                std::lock_guard<std::mutex> lock(mutex);
                accelerometer.push_back({t, v});
            });
            // A frame without a bitmap is kept as an empty string, so it still counts as a camera
            // but compares unequal to a real image. The bytes are copied out before the lock is
            // taken.
            ON_CALL(*made, addFrame(_)).WillByDefault([this](std::shared_ptr<tracker::FrameSet> set) {
                Seen seen{set->time, {}};
                for (const auto &frame : set->frames)
                    seen.images.push_back(frame->bitmap ? bytesOf(*frame->bitmap) : "");
                std::lock_guard<std::mutex> lock(mutex);
                frameSets.push_back(seen);
            });
            return made;
        };
    }
};

class RecordedSession : public testing::TestWithParam<const char *> {};

// The expected values are collected from the inputs themselves, not from what the recording
// session captured. The inner block ends that session before the replay opens the folder.
TEST_P(RecordedSession, ReplaysTheInputsItRecorded) {
    ScratchFolder folder;
    const std::string yaml = std::string("useStereo: true\n") + GetParam();
    std::vector<Sample> gyroscope, accelerometer;
    std::vector<Seen> frames;
    {
        CapturingSession recording(yaml);
        recording.builder.setRecordingFolder(folder.str());
        auto session = recording.builder.build();
        for (int f = 0; f < FRAMES; ++f) {
            for (int i = 0; i < IMU_PER_FRAME; ++i) {
                const double t = 1.0 + (f * IMU_PER_FRAME + i) * 0.01;
                const orvanta::Vector3d w{0.1 * std::sin(t), 0.01 * t, -0.3},
                    a{0.2, 9.81 + 0.1 * std::cos(t), 0.05 * t};
                session->addGyro(t, w);
                session->addAcc(t + 0.001, a);
                gyroscope.push_back({t, {w.x, w.y, w.z}});
                accelerometer.push_back({t + 0.001, {a.x, a.y, a.z}});
            }
            // The frame time falls between two IMU times: for f = 2 it is 1.2505, after the
            // gyroscope sample at 1.25 and before the accelerometer sample at 1.251. The frame is
            // handed in only after the samples up to 1.29.
            const double t = 1.0 + (f * IMU_PER_FRAME + IMU_PER_FRAME / 2) * 0.01 + 0.0005;
            const std::string left = syntheticImage(f, 0), right = syntheticImage(f, 1);
            session->addStereoFrame(
                t, SESSION_WIDTH, SESSION_HEIGHT, reinterpret_cast<const std::uint8_t *>(left.data()),
                reinterpret_cast<const std::uint8_t *>(right.data()), orvanta::ColorFormat::GRAY, f);
            frames.push_back({t, {left, right}});
        }
    }

    CapturingSession replayed(yaml);
    auto replay = orvanta::Replay::builder(folder.str(), replayed.builder).build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay->close();

    EXPECT_EQ(replayed.gyroscope, gyroscope);
    EXPECT_EQ(replayed.accelerometer, accelerometer);
    ASSERT_EQ(replayed.frameSets.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(replayed.frameSets[i].time, frames[i].time) << i;
        // Compared as a boolean so that a mismatch prints the frame index and not the 1536 raw
        // bytes of an image.
        EXPECT_TRUE(replayed.frameSets[i].images == frames[i].images) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(LosslessVideo, RecordedSession,
                         testing::Values("recordingRawFrames: true\n",
                                         "recordingVideoCodec: ffv1\nrecordingPixelFormat: gray\n"));

} // namespace
