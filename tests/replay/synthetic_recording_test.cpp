// Recordings of the synthetic generator, in every variant it writes, read back
// line for line and frame for frame.

#include "jsonl_test_helpers.h"
#include "replay/video/video_input.h"
#include "replay_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <fstream>
#include <future>

namespace {

using odometry::InputSample;

// The index in the result is the line's position in the file, which replay relies on to pair the
// n-th sample with the n-th line.
std::vector<std::string> fileLines(const std::string &path) {
    std::ifstream stream(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Each sample against the JSON of its line.
void expectSampleOfLine(const InputSample &sample, const std::string &line) {
    const nlohmann::json json = nlohmann::json::parse(line);
    // A version line also yields a sample, with time 0 and no sensor data. Samples and lines
    // therefore stay in step from the first line on.
    if (json.contains("version")) {
        EXPECT_EQ(sample.time, 0);
        EXPECT_FALSE(sample.gyroscope || sample.accelerometer || sample.frames);
        return;
    }
    EXPECT_EQ(sample.time, json["time"].get<double>());
    if (json.contains("sensor")) {
        const auto values = json["sensor"]["values"].get<std::vector<double>>();
        const bool gyroscope = json["sensor"]["type"] == "gyroscope";
        const auto &vector = gyroscope ? sample.gyroscope : sample.accelerometer;
        ASSERT_TRUE(vector);
        EXPECT_EQ(std::vector<double>(vector->begin(), vector->end()), values);
        // A sensor line fills one of the two readings; the other must stay unset.
        EXPECT_FALSE(gyroscope ? sample.accelerometer : sample.gyroscope);
        EXPECT_FALSE(sample.frames);
        return;
    }
    ASSERT_TRUE(json.contains("frames")) << line;
    ASSERT_TRUE(sample.frames);
    EXPECT_EQ(sample.frameNumber, json["number"].get<int>());
    ASSERT_EQ(sample.frames->size(), json["frames"].size());
    for (const auto &entry : json["frames"]) {
        // Entries are matched by their cameraInd, not by their order in the JSON array.
        const auto &frame = (*sample.frames)[entry["cameraInd"].get<std::size_t>()];
        EXPECT_EQ(frame.width, entry["width"].get<int>());
        EXPECT_EQ(frame.height, entry["height"].get<int>());
        EXPECT_EQ(frame.colorFormat, 1);
        EXPECT_EQ(frame.time, sample.time);
    }
}

// lines counts the samples compared, framesLines those among them that carried frames.
struct Replayed {
    int lines = 0;
    int framesLines = 0;
    // Per camera, the frames taken for the frames lines.
    std::vector<std::vector<cv::Mat>> frames;
};

// Walks the JSONL input and the camera videos in step. Each sample is checked against its line,
// and each sample with frames takes one image from every camera. A lost or doubled frame therefore
// shows up as a camera that ends too early or too late.
Replayed replay(const std::string &folder) {
    Replayed result;
    auto input = odometry::createInputJSONL(folder, odometry::Parameters(), false);
    const auto lines = fileLines(input->path());
    // Opening a video starts ffprobe and ffmpeg, which takes a while: the
    // cameras open side by side.
    std::vector<std::future<std::unique_ptr<VideoInput>>> opening;
    for (int camera = 0; camera < input->videoCount(); ++camera) {
        VideoInput::Settings settings;
        settings.path = input->findVideo(camera, settings.imageFolder);
        // The settings are captured by value because the loop variable is gone before the task may
        // have run.
        opening.push_back(std::async(std::launch::async, [settings] { return VideoInput::build(settings); }));
    }
    std::vector<std::unique_ptr<VideoInput>> cameras;
    // Collecting in the order of launch keeps the vector index equal to the camera number,
    // whichever opens first. An exception thrown while opening is rethrown here.
    for (auto &camera : opening) cameras.push_back(camera.get());
    result.frames.resize(cameras.size());
    InputSample sample;
    while (input->next(sample)) {
        // Keeps the line index below in range if the input hands out more samples than the file
        // has lines.
        if (std::size_t(result.lines) >= lines.size()) break;
        expectSampleOfLine(sample, lines[std::size_t(result.lines)]);
        ++result.lines;
        if (!sample.frames) continue;
        ++result.framesLines;
        for (std::size_t camera = 0; camera < cameras.size(); ++camera) {
            std::shared_ptr<util::Bitmap> image;
            cameras[camera]->frame(image, sample.frameNumber);
            const auto &entry = (*sample.frames)[camera];
            EXPECT_EQ(image->getWidth(), entry.width);
            EXPECT_EQ(image->getHeight(), entry.height);
            // The clone owns its pixels, so the stored frame does not depend on the input's bitmap
            // after this iteration.
            result.frames[camera].push_back(image->getMat().clone());
        }
    }
    EXPECT_EQ(std::size_t(result.lines), lines.size());
    // No frame is left over.
    for (auto &camera : cameras) {
        std::shared_ptr<util::Bitmap> image;
        // One call more than there were frames lines must give an empty image.
        camera->frame(image, -1);
        EXPECT_TRUE(image->isEmpty());
    }
    return result;
}

TEST(SyntheticRecording, EveryVariantReadsBackLineForLineAndFrameForFrame) {
    struct Rig {
        const char *video;
        const char *png;
        int cameras;
    };
    const std::vector<Rig> rigs = {{"mkv", "png", 1}, {"mkv_stereo", "png_stereo", 2}};
    std::vector<std::future<Replayed>> videos;
    // The video variants run in the background while the PNG variants are replayed on this thread.
    for (const Rig &rig : rigs) videos.push_back(std::async(std::launch::async, replay, fixture(rig.video)));
    for (std::size_t r = 0; r < rigs.size(); ++r) {
        const Rig &rig = rigs[r];
        SCOPED_TRACE(rig.video);
        const Replayed video = videos[r].get();
        const Replayed png = replay(fixture(rig.png));
        ASSERT_EQ(video.frames.size(), std::size_t(rig.cameras));
        ASSERT_EQ(png.frames.size(), std::size_t(rig.cameras));
        EXPECT_EQ(video.lines, png.lines);
        EXPECT_EQ(video.framesLines, 7);
        EXPECT_EQ(png.framesLines, 7);
        // The lossless video and the PNG files hold the same pixels.
        for (int camera = 0; camera < rig.cameras; ++camera) {
            for (int f = 0; f < 7; ++f) {
                const cv::Mat &a = video.frames[std::size_t(camera)][std::size_t(f)];
                const cv::Mat &b = png.frames[std::size_t(camera)][std::size_t(f)];
                ASSERT_EQ(a.type(), CV_8UC1);
                ASSERT_EQ(b.type(), CV_8UC1);
                // The largest absolute difference is 0 only if every pixel is equal. The type
                // checks come first because norm needs matrices of the same type.
                EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0) << camera << " " << f;
                cv::Scalar mean, deviation;
                cv::meanStdDev(a, mean, deviation);
                // Without this, two recordings of blank frames would pass as equal.
                EXPECT_GT(deviation[0], 1) << "a rendered scene, not a blank frame";
            }
        }
        if (rig.cameras == 2) {
            // Compares the middle frame of the seven across the cameras, so a rig that read the
            // same file twice would fail.
            EXPECT_GT(cv::norm(video.frames[0][3], video.frames[1][3], cv::NORM_INF), 0) << "two distinct cameras";
        }
    }
}

TEST(SyntheticRecording, FrameRateOfTheRecording) {
    auto input = odometry::createInputJSONL(fixture("png"), odometry::Parameters(), false);
    double rate = 0;
    EXPECT_TRUE(input->estimateFrameRate(rate));
    EXPECT_EQ(rate, 30);
}

} // namespace
