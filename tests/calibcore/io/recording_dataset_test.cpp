/*
 * Builds small recordings on disk, encoded videos beside a data.jsonl, opens them with load_jsonl
 * and checks the timelines, images and errors that result. The frames of the RecordingTest videos
 * are uniform gray with a value of their own, so a decoded image tells which video frame it came
 * from. Reading images moves a dataset forward through its videos, so tests that decode open their
 * own, while those that only look at times and poses share one. The RecordingFolderTest tests
 * assemble their own folders instead, to check how inputs are found and how loading fails.
 */
#include "calibcore/calibration/calibration.h"
#include "orvanta/calibration/dataset_io_jsonl.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using orvanta::calibration::load_jsonl;

// Frame i is 32 by 24 pixels of gray firstValue + 10 * i, so six frames from 40 end at 90. The
// values must stay within 255, or frames would saturate and look alike.
std::vector<cv::Mat> framesFrom(int count, int firstValue) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) frames.emplace_back(24, 32, CV_8UC1, cv::Scalar(firstValue + 10 * i));
    return frames;
}

// The gray value of an image, -1 when it is not uniform.
int uniformValue(const calibcore::DatasetImage &image) {
    // Pixels are 16 bits wide with the gray value in the high byte, so the final shift turns
    // 0x2800 into 40.
    const auto &pixels = image.image->pixels;
    for (std::uint16_t p : pixels) {
        if (p != pixels[0]) return -1;
    }
    return pixels[0] >> 8;
}

// The time is printed with six decimals, so two lines given the same time carry identical text and
// are true repeats.
std::string framesLine(double time, const std::string &entries) {
    return "{\"time\": " + std::to_string(time) + ", \"frames\": [" + entries + "]}\n";
}

const std::string BOTH = R"({"cameraInd": 0}, {"cameraInd": 1})";
// This and the next constant are the two ways a line can leave camera 1 without an image: marked
// as missing, or not listed.
const std::string FIRST_ONLY = R"({"cameraInd": 0}, {"cameraInd": 1, "missingBitmap": true})";
const std::string FIRST_LISTED = R"({"cameraInd": 0})";

// Two cameras. Camera 0 carries an image in every frames line, camera 1 in
// lines 0, 2, 4 and 5. Line 4 repeats the time of line 3. Camera 0's frames
// have the gray values 40, 50, ..., camera 1's 150, 160, ...
class RecordingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new calibtest::ScratchFolder("RecordingTest");
        // The frame counts must match the lines below: a line that carries an image for a camera
        // uses up one frame of its video, six for camera 0 and four for camera 1.
        calibtest::writeVideo(folder->file("data.mkv"), framesFrom(6, 40));
        calibtest::writeVideo(folder->file("data2.mkv"), framesFrom(4, 150));
        // The last two frames lines stand after samples and poses with later times, so the file as
        // a whole is not in time order.
        folder->write("data.jsonl", "{\"sdkVersion\": \"1\"}\n" + framesLine(100.0, BOTH) +
                                        framesLine(100.1, FIRST_ONLY) + framesLine(100.2, BOTH) +
                                        framesLine(100.3, FIRST_LISTED) +
                                        R"({"time": 100.05, "sensor": {"type": "gyroscope", "values": [9, 9, 9]}}
{"time": 101.0, "sensor": {"type": "accelerometer", "values": [10, 0, -10]}}
{"time": 101.5, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}}
{"time": 102.0, "sensor": {"type": "accelerometer", "values": [20, 0, -20]}}
{"time": 103.0, "pose": {"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 103.0, "pose": {"position": {"x": 7, "y": 7, "z": 7}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 104.0, "pose": {"position": {"x": 7, "y": 7, "z": 7}, "orientation": {"w": 0, "x": 0, "y": 0, "z": 0}}}
{"time": 105.0, "pose": {"position": {"x": 4, "y": 5, "z": 6}, "orientation": {"w": 0, "x": 0, "y": 0, "z": 2}}}
)" + framesLine(100.3, BOTH) + framesLine(100.4, BOTH));
    }
    static void TearDownTestSuite() {
        // The dataset goes first, so that it no longer exists when the folder with its videos is
        // deleted.
        opened.reset();
        delete folder;
    }

    // Opens the recording with frames shifted by half a second. Standard error is captured during
    // loading and handed to the caller on request.
    static std::shared_ptr<calibcore::VioDataset> open(std::string *warnings = nullptr) {
        calibcore::LoadDatasetArgs args;
        args.dataset_path = folder->str();
        args.shift_frame_timestamps_seconds = 0.5;
        ::testing::internal::CaptureStderr();
        auto dataset = load_jsonl(args);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (warnings) *warnings = printed;
        return dataset;
    }

    // One dataset, opened once, for the tests that read no image (every
    // opening probes both videos).
    static calibcore::VioDataset &shared() {
        if (!opened) opened = open(&sharedWarnings);
        return *opened;
    }

    static calibtest::ScratchFolder *folder;
    static std::shared_ptr<calibcore::VioDataset> opened;
    // What the opening in shared() printed; empty until shared() has run, so a test must call that
    // before looking here.
    static std::string sharedWarnings;
};

calibtest::ScratchFolder *RecordingTest::folder = nullptr;
std::shared_ptr<calibcore::VioDataset> RecordingTest::opened;
std::string RecordingTest::sharedWarnings;

TEST_F(RecordingTest, TimesAreRelativeToTheFirstItemAndShifted) {
    calibcore::VioDataset *dataset = &shared();
    EXPECT_EQ(dataset->cameraCount(), 2u);
    EXPECT_TRUE(dataset->hasImu());
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);

    const auto &frames = dataset->frameTimestamps();
    ASSERT_EQ(frames.size(), 5u); // the repeated time gives no second frame
    // The first item, at 100.0 s, is the origin, so this frame keeps just the shift of 0.5 s,
    // while its recorded time stays at 100 s.
    EXPECT_EQ(frames[0], 500000000);
    EXPECT_EQ(dataset->recordedFrameTimestamps()[0], 100000000000);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    // Camera 1 has frames[3] only through the line that repeats 100.3, as the first line with that
    // time does not list it. Camera 0 is in both lines, which gives it six times for five frames.
    const std::vector<std::int64_t> camera1 = {frames[0], frames[2], frames[3], frames[4]};
    EXPECT_EQ(dataset->cameraTimestamps(1), camera1);
    EXPECT_EQ(dataset->cameraTimestamps(0).size(), 6u);
    EXPECT_THROW(dataset->cameraTimestamps(2), std::out_of_range);

    // The gyroscope sample older than every accelerometer sample is dropped.
    ASSERT_EQ(dataset->gyroscopeSamples().size(), 1u);
    // 101.5 less the origin of 100; samples are not shifted as frames are.
    EXPECT_EQ(dataset->gyroscopeSamples()[0].timestamp_ns, 1500000000);
    EXPECT_EQ(dataset->gyroscopeSamples()[0].data, Eigen::Vector3d(1, 2, 3));
    ASSERT_EQ(dataset->accelerometerSamples().size(), 1u);
    EXPECT_EQ(dataset->accelerometerSamples()[0].timestamp_ns, 1500000000);
    // The accelerometer is interpolated at the gyroscope's time, halfway between 10 and 20.
    EXPECT_EQ(dataset->accelerometerSamples()[0].data, Eigen::Vector3d(15, 0, -15));
}

TEST_F(RecordingTest, RepeatedAndUnusablePosesAreDroppedWithAWarning) {
    // Must come before the warnings are read, since it fills them when this test runs first or
    // alone.
    calibcore::VioDataset *dataset = &shared();
    EXPECT_NE(sharedWarnings.find("Warning: duplicate timestamp in pose data\n"), std::string::npos);
    EXPECT_NE(sharedWarnings.find("no usable orientation"), std::string::npos);
    // Of the two poses at 103 s the first is kept. The one at 104 s has an all-zero quaternion and
    // is dropped.
    ASSERT_EQ(dataset->poseTimestamps(), (std::vector<std::int64_t>{3000000000, 5000000000}));
    EXPECT_EQ(dataset->poses()[0].translation(), Eigen::Vector3d(1, 2, 3));
    EXPECT_NEAR(dataset->poses()[1].rotation().z(), 1.0, 1e-15); // normalised
}

TEST_F(RecordingTest, EveryImageComesFromItsOwnLineWhetherLinesAreReadOrSkipped) {
    auto dataset = open();
    const auto &frames = dataset->frameTimestamps();
    // In order: a camera without an image in a line gets a black one and its
    // video does not advance; a line listing only camera 0 counts as camera 1
    // carrying none; the line repeating a time is skipped.
    const std::vector<std::pair<int, int>> expected = {{40, 150}, {50, 0}, {60, 160}, {70, 0}, {90, 180}};
    // The repeated line at 100.3 delivers nothing but still uses up gray 80 of camera 0 and 170 of
    // camera 1, which is why the last pair is 90 and 180.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto images = dataset->imagesAt(frames[i]);
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(uniformValue(images[0]), expected[i].first) << i;
        EXPECT_EQ(uniformValue(images[1]), expected[i].second) << i;
        EXPECT_EQ(images[0].sequence, int(i));
    }
    // The last line has been consumed, so asking again finds nothing left and returns no images
    // instead of failing.
    EXPECT_TRUE(dataset->imagesAt(frames.back()).empty()); // past the recorded frames

    // Skipping the line where camera 1 had no image must not advance its video.
    auto skipping = open();
    // Called only to move the dataset past the first line.
    skipping->imagesAt(frames[0]);
    auto images = skipping->imagesAt(frames[2]);
    // The skipped line used up camera 0's 50 but nothing of camera 1, whose next frame is still
    // 160.
    EXPECT_EQ(uniformValue(images[0]), 60);
    EXPECT_EQ(uniformValue(images[1]), 160);
    // Going back fails while lines remain: the next one is already later than the requested time.
    EXPECT_EQ(errorOf([&] { skipping->imagesAt(frames[1]); }), "Orvanta Unexpected timestamp after skipping frames.");
}

// The decoders' stream headers tell the videos' sizes: the recording opens
// and decodes with no ffprobe to be found.
TEST_F(RecordingTest, OpensAndDecodesWithoutProbingTheVideos) {
    calibtest::ScratchFolder bin;
    // The link is made even if its target does not exist, so a machine with ffmpeg elsewhere fails
    // later, when decoding.
    std::filesystem::create_symlink("/usr/bin/ffmpeg", bin.file("ffmpeg"));
    // Declared after bin and so destroyed before it, which ends the changed search path while the
    // folder still exists.
    calibtest::SearchPath path(bin.str());
    auto dataset = open();
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    const auto images = dataset->imagesAt(dataset->frameTimestamps()[1]);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(uniformValue(images[0]), 50);
    EXPECT_EQ(uniformValue(images[1]), 0);
    // The black image that fills in for camera 1 has the size of the recording.
    EXPECT_EQ(images[1].image->width, 32u);
}

// Every test has its own folder; the one-frame videos they copy in are
// encoded once for the suite.
class RecordingFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        videos = new calibtest::ScratchFolder("RecordingFolderTest");
        calibtest::writeVideo(videos->file("narrow.ts"), framesFrom(1, 0), {"-c:v", "mpeg2video"});
        // The widths, 48 here and 32 above, tell which file a dataset was opened from.
        calibtest::writeVideo(videos->file("wide.mkv"), {cv::Mat(24, 48, CV_8UC1, cv::Scalar(9))});
    }
    static void TearDownTestSuite() { delete videos; }

    calibcore::LoadDatasetArgs args() {
        calibcore::LoadDatasetArgs result;
        result.dataset_path = folder.str();
        return result;
    }
    // The target may have another extension than the source; the bytes stay the same. An existing
    // target makes copy_file throw.
    void copyVideo(const std::string &from, const std::string &to) {
        std::filesystem::copy_file(videos->file(from), folder.file(to));
    }
    static calibtest::ScratchFolder *videos;
    calibtest::ScratchFolder folder;
};

calibtest::ScratchFolder *RecordingFolderTest::videos = nullptr;

TEST_F(RecordingFolderTest, CamerasAreNumberedVideosWithoutGapsPreferringTheFirstExtension) {
    // data.ts and data.mp4 compete for the first camera, and data3 is present while data2 is not.
    folder.write("data.jsonl", framesLine(1.0, R"({"cameraInd": 0})"));
    copyVideo("narrow.ts", "data.ts");
    copyVideo("wide.mkv", "data.mp4");
    copyVideo("narrow.ts", "data3.mp4");
    auto dataset = load_jsonl(args());
    EXPECT_EQ(dataset->cameraCount(), 1u); // no data2: data3 is not a camera
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 32); // data.ts, not data.mp4

    // Filling the gap brings in data3 as well, so the count goes from 1 to 3.
    copyVideo("narrow.ts", "data2.mkv");
    EXPECT_EQ(load_jsonl(args())->cameraCount(), 3u);
    EXPECT_EQ(orvanta::calibration::findVideoFile(folder.file("data")), folder.file("data.ts"));
    EXPECT_EQ(orvanta::calibration::findVideoFile(folder.file("data4")), "");
}

TEST_F(RecordingFolderTest, ABaseCalibrationIsReadIntoTheDataset) {
    folder.write("data.jsonl", framesLine(1.0, R"({"cameraInd": 0})"));
    copyVideo("narrow.ts", "data.ts");
    EXPECT_EQ(load_jsonl(args())->baseCalibration(), nullptr);

    folder.write("calibration.json",
                 R"({"cameras": [{"model": "pinhole", "imageWidth": 32, "imageHeight": 24, )"
                 R"("focalLengthX": 30, "focalLengthY": 31, "principalPointX": 16, "principalPointY": 12, )"
                 R"("imuToCamera": [[1, 0, 0, 0.05], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]})");
    auto withBase = args();
    withBase.base_calibration_path = folder.file("calibration.json");
    testing::internal::CaptureStdout();
    auto dataset = load_jsonl(withBase);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading base calibration from " + folder.file("calibration.json") + "\n");
    const calibcore::Calibration<double> *base = dataset->baseCalibration();
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(base->intrinsics.size(), 1u);
    // The file gives IMU to camera with x 0.05 and no rotation. The dataset holds the inverse,
    // which here just changes the sign.
    EXPECT_NEAR(base->T_i_c[0].translation().x(), -0.05, 1e-12); // camera to IMU
}

TEST_F(RecordingFolderTest, ImageFoldersAreRecognisedButNotReadAndANinthInputIsNeverLookedFor) {
    folder.write("data.jsonl", framesLine(1.0, R"({"cameraInd": 0})"));
    for (const char *name : {"video", "video2", "video3", "video4", "video5", "video6", "video7", "video8", "video9"})
        std::filesystem::create_directories(folder.file(name));
    // Were a ninth input looked for, the count would differ or this unreadable file would make
    // loading fail.
    folder.write("data9.mp4", "not a video");
    auto dataset = load_jsonl(args());
    EXPECT_EQ(dataset->cameraCount(), 8u);
    // Loading succeeds with image folders; the error is raised when images are first asked for.
    EXPECT_EQ(errorOf([&] { dataset->imagesAt(dataset->frameTimestamps()[0]); }),
              "Orvanta Built without image inputs support.");
}

// The steps share one folder and build on each other, so their order matters: each adds just
// enough to get past the previous error and reach the next.
TEST_F(RecordingFolderTest, LoadingFailures) {
    auto missing = args();
    missing.dataset_path = folder.file("nowhere");
    EXPECT_EQ(errorOf([&] { load_jsonl(missing); }), "Orvanta No dataset found in: " + folder.file("nowhere"));
    folder.write("data.jsonl", "");
    EXPECT_EQ(errorOf([&] { load_jsonl(args()); }), "Orvanta Failed to find any input video data.");
    auto base = args();
    base.base_calibration_path = folder.file("calibration.json");
    // There is still no video at this point, so this message also shows that the base calibration
    // is checked before the inputs are searched.
    EXPECT_EQ(errorOf([&] { load_jsonl(base); }),
              "Orvanta Base calibration not found at: " + folder.file("calibration.json"));

    folder.write("data.mkv", "not a video");
    EXPECT_EQ(errorOf([&] { load_jsonl(args()); }), "Orvanta Failed to determine input video resolution.");
    // Left in place, this file would compete with data.mp4 as the first camera's video.
    std::filesystem::remove(folder.file("data.mkv"));

    // The sizes appear in the message in camera order, data before data2.
    calibtest::writeVideo(folder.file("data.mp4"), {cv::Mat(720, 1280, CV_8UC1, cv::Scalar(0))}, {"-c:v", "mpeg4"});
    calibtest::writeVideo(folder.file("data2.mkv"), {cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))});
    EXPECT_EQ(errorOf([&] { load_jsonl(args()); }),
              "Orvanta Multiple cameras with different resolutions are not supported. Found 1280x720 and 640x480");
}

} // namespace
