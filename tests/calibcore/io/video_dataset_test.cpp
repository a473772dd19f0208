/*
 * Encodes two small videos of known gray frames and checks what load_video makes of them:
 * timestamps, pixel values, preloading, duplicates and the error for a file it cannot read. The
 * encoded videos sit in one static scratch folder shared by the suite, while each test loads its
 * own dataset from them. Without preloading, asking again for a timestamp yields the next frame in
 * the file, so the order of the imagesAt calls in a test decides which frame it sees.
 */
#include "orvanta/calibration/dataset_io_video.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>

namespace {

using orvanta::calibration::load_video;

// Wraps the 16-bit pixels without copying them and scales them back to the 8-bit levels that were
// encoded, for example 51200 / 256 = 200. The wrapper is given no row step, so it takes the rows
// as packed; padded rows would come out sheared.
cv::Mat gray8(const calibcore::DatasetImage &image) {
    cv::Mat wide(int(image.image->height), int(image.image->width), CV_16UC1, image.image->data());
    cv::Mat narrow;
    wide.convertTo(narrow, CV_8UC1, 1.0 / 256.0);
    return narrow;
}

// Four frames, the first on a background of 200; and three frames whose
// second repeats the first and whose third differs from it in one pixel.
std::vector<cv::Mat> plainFrames() {
    auto frames = calibtest::grayFrames(4);
    // The mask spares the square at 255, so only the background moves from 40 to 200.
    frames[0].setTo(200, frames[0] != 255);
    return frames;
}

std::vector<cv::Mat> duplicateFrames() {
    auto frames = calibtest::grayFrames(3);
    // The clones matter: assigning a cv::Mat shares its pixels, and the change to frame 2 below
    // would then show up in frame 0 as well.
    frames[1] = frames[0].clone();
    frames[2] = frames[0].clone();
    // Flips the lowest bit, 40 to 41, the smallest difference an 8-bit pixel can have.
    frames[2].at<std::uint8_t>(0, 0) ^= 1;
    return frames;
}

// The videos are encoded once for the suite: every start of ffmpeg costs
// about half a second.
class VideoDatasetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        videos = new calibtest::ScratchFolder("VideoDatasetTest");
        calibtest::writeVideo(videos->file("plain.mkv"), plainFrames());
        calibtest::writeVideo(videos->file("duplicate.mkv"), duplicateFrames());
    }
    static void TearDownTestSuite() { delete videos; }

    static calibcore::LoadDatasetArgs video(const std::string &name) {
        calibcore::LoadDatasetArgs args;
        args.dataset_path = videos->file(name);
        return args;
    }
    static calibtest::ScratchFolder *videos;
    calibtest::ScratchFolder folder;
};

calibtest::ScratchFolder *VideoDatasetTest::videos = nullptr;

TEST_F(VideoDatasetTest, OneCameraWithoutImuAndFramesATenthOfASecondApart) {
    auto dataset = load_video(video("plain.mkv"));
    EXPECT_EQ(dataset->cameraCount(), 1u);
    EXPECT_FALSE(dataset->hasImu());
    const std::vector<std::int64_t> expected = {0, 100000000, 200000000, 300000000};
    EXPECT_EQ(dataset->frameTimestamps(), expected);
    EXPECT_EQ(dataset->recordedFrameTimestamps(), expected);
    // The video has one camera, yet index 5 gives the same timestamps instead of an error.
    EXPECT_EQ(dataset->cameraTimestamps(5), expected);
    EXPECT_TRUE(dataset->accelerometerSamples().empty() && dataset->gyroscopeSamples().empty());
    EXPECT_TRUE(dataset->poseTimestamps().empty() && dataset->poses().empty());
    EXPECT_EQ(dataset->poseTimeOffsetNs(), 0);
    EXPECT_EQ(dataset->baseCalibration(), nullptr);
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
}

TEST_F(VideoDatasetTest, FramesAreDecodedForwardAndWidenedTo16Bits) {
    const auto frames = plainFrames();
    auto dataset = load_video(video("plain.mkv"));
    auto first = dataset->imagesAt(0);
    ASSERT_EQ(first.size(), 1u);
    // Pixel (0, 0) lies outside the square, so it holds the background: 200 * 256 = 51200.
    EXPECT_EQ((*first[0].image)(0, 0), 51200);
    EXPECT_EQ(first[0].sequence, -1);
    // The stride counts bytes: 32 pixels of two bytes each.
    EXPECT_EQ(first[0].image->stride, 64u);
    // The same timestamp again is the next frame: there is no seeking.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        auto next = dataset->imagesAt(0);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(cv::norm(gray8(next[0]), frames[i], cv::NORM_INF), 0.0) << i;
    }
    EXPECT_TRUE(dataset->imagesAt(100000000).empty()); // past the last frame
}

TEST_F(VideoDatasetTest, PreloadingAnswersEveryRequestWithTheSameFrame) {
    auto args = video("plain.mkv");
    args.preload_images = true;
    ::testing::internal::CaptureStdout();
    auto dataset = load_video(args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loading videos/images into RAM. This may take a while.\n");
    auto a = dataset->imagesAt(100000000);
    auto b = dataset->imagesAt(100000000);
    ASSERT_EQ(a.size(), 1u);
    // Both answers point to the same image object. Without preloading, the second request would
    // have moved on to the next frame.
    EXPECT_EQ(a[0].image, b[0].image);
    EXPECT_EQ(cv::norm(gray8(a[0]), plainFrames()[1], cv::NORM_INF), 0.0);
}

TEST_F(VideoDatasetTest, ADuplicateFrameComesBackBlackAtFullSize) {
    const auto frames = duplicateFrames();
    auto args = video("duplicate.mkv");
    // At tolerance zero a difference of one level in one pixel is enough to keep a frame, which
    // the last check of this test relies on.
    args.duplicate_image_tolerance = 0.0;
    auto dataset = load_video(args);
    EXPECT_GT(cv::norm(gray8(dataset->imagesAt(0)[0]), cv::NORM_INF), 0.0);
    auto duplicate = dataset->imagesAt(100000000);
    ASSERT_EQ(duplicate.size(), 1u);
    EXPECT_EQ(duplicate[0].image->width, 32u);
    EXPECT_EQ(duplicate[0].image->height, 24u);
    // The largest absolute value is zero, so every pixel is black.
    EXPECT_EQ(cv::norm(gray8(duplicate[0]), cv::NORM_INF), 0.0);
    // One pixel off is no duplicate of the kept first frame.
    EXPECT_EQ(cv::norm(gray8(dataset->imagesAt(200000000)[0]), frames[2], cv::NORM_INF), 0.0);
}

TEST_F(VideoDatasetTest, AnUnreadableFileFailsAtConstruction) {
    folder.write("broken.mp4", "not a video");
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder.file("broken.mp4");
    ::testing::internal::CaptureStdout();
    // Standard output is captured around both loads only to keep it out of the test log; its text
    // is not compared.
    EXPECT_EQ(errorOf([&] { load_video(args); }), "Orvanta Failed to determine input video resolution.");
    args.dataset_path = folder.file("missing.mp4");
    EXPECT_EQ(errorOf([&] { load_video(args); }), "Orvanta Failed to determine input video resolution.");
    ::testing::internal::GetCapturedStdout();
}

} // namespace
