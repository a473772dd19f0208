#include "orvanta/calibration/dataset_io_video.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>

namespace {

using orvanta::calibration::load_video;

cv::Mat gray8(const calibcore::DatasetImage &image) {
    cv::Mat wide(int(image.image->height), int(image.image->width), CV_16UC1, image.image->data());
    cv::Mat narrow;
    wide.convertTo(narrow, CV_8UC1, 1.0 / 256.0);
    return narrow;
}

class VideoDatasetTest : public ::testing::Test {
protected:
    calibcore::LoadDatasetArgs videoOf(const std::vector<cv::Mat> &frames) {
        calibtest::writeVideo(folder.file("v.mkv"), frames);
        calibcore::LoadDatasetArgs args;
        args.dataset_path = folder.file("v.mkv");
        return args;
    }
    calibtest::ScratchFolder folder;
};

TEST_F(VideoDatasetTest, OneCameraWithoutImuAndFramesATenthOfASecondApart) {
    auto dataset = load_video(videoOf(calibtest::grayFrames(4)));
    EXPECT_EQ(dataset->cameraCount(), 1u);
    EXPECT_FALSE(dataset->hasImu());
    const std::vector<std::int64_t> expected = {0, 100000000, 200000000, 300000000};
    EXPECT_EQ(dataset->frameTimestamps(), expected);
    EXPECT_EQ(dataset->recordedFrameTimestamps(), expected);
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
    auto frames = calibtest::grayFrames(2);
    frames[0].setTo(200);
    auto dataset = load_video(videoOf(frames));
    auto first = dataset->imagesAt(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ((*first[0].image)(0, 0), 51200);
    EXPECT_EQ(first[0].sequence, -1);
    EXPECT_EQ(first[0].image->stride, 64u);
    // The same timestamp again is the next frame: there is no seeking.
    auto second = dataset->imagesAt(0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(cv::norm(gray8(second[0]), frames[1], cv::NORM_INF), 0.0);
    EXPECT_TRUE(dataset->imagesAt(100000000).empty());
}

TEST_F(VideoDatasetTest, PreloadingAnswersEveryRequestWithTheSameFrame) {
    auto args = videoOf(calibtest::grayFrames(3));
    args.preload_images = true;
    ::testing::internal::CaptureStdout();
    auto dataset = load_video(args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loading videos/images into RAM. This may take a while.\n");
    auto a = dataset->imagesAt(100000000);
    auto b = dataset->imagesAt(100000000);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].image, b[0].image);
    EXPECT_EQ(cv::norm(gray8(a[0]), calibtest::grayFrames(3)[1], cv::NORM_INF), 0.0);
}

TEST_F(VideoDatasetTest, ADuplicateFrameComesBackBlackAtFullSize) {
    auto frames = calibtest::grayFrames(3);
    frames[1] = frames[0].clone();
    frames[2] = frames[0].clone();
    frames[2].at<std::uint8_t>(0, 0) ^= 1;
    auto args = videoOf(frames);
    args.duplicate_image_tolerance = 0.0;
    auto dataset = load_video(args);
    EXPECT_GT(cv::norm(gray8(dataset->imagesAt(0)[0]), cv::NORM_INF), 0.0);
    auto duplicate = dataset->imagesAt(100000000);
    ASSERT_EQ(duplicate.size(), 1u);
    EXPECT_EQ(duplicate[0].image->width, 32u);
    EXPECT_EQ(duplicate[0].image->height, 24u);
    EXPECT_EQ(cv::norm(gray8(duplicate[0]), cv::NORM_INF), 0.0);
    // One pixel off is no duplicate of the kept first frame.
    EXPECT_EQ(cv::norm(gray8(dataset->imagesAt(200000000)[0]), frames[2], cv::NORM_INF), 0.0);
}

TEST_F(VideoDatasetTest, AnUnreadableFileFailsAtConstruction) {
    folder.write("broken.mp4", "not a video");
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder.file("broken.mp4");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { load_video(args); }), "Orvanta Failed to determine input video resolution.");
    args.dataset_path = folder.file("missing.mp4");
    EXPECT_EQ(errorOf([&] { load_video(args); }), "Orvanta Failed to determine input video resolution.");
    ::testing::internal::GetCapturedStdout();
}

} // namespace
