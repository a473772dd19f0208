/*
 * Checks how an auxiliary camera is read from calibration JSON and how the frames of its video are
 * matched to tracker outputs. The JSON helpers build an entry, readAuxiliaryCalibration turns it
 * into a camera and a 4 x 4 rgbToPrimary matrix, and AuxiliaryVideo combines these with a video.
 * CountingVideo paints each frame with its own number and PosedOutput has a fixed position and
 * rotation, so expected pixels and poses can be worked out by hand. An output with tag n is paired
 * with video frame n - 1. The video is read forwards only, so one AuxiliaryVideo has to be asked
 * with rising tags.
 */
#include "api/public/camera_impl.h"
#include "replay/video/auxiliary_video.h"
#include "replay/video/output_frames.h"
#include "support/exception_message.h"
#include "tracker/camera/camera.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace {

using replay::AuxiliaryCalibration;

// json::array forces a one-element list here, which a plain braced list does not reliably give.
nlohmann::json calibrationWith(const nlohmann::json &auxiliary) {
    return nlohmann::json{{"cameras", nlohmann::json::array()}, {"auxiliary", nlohmann::json::array({auxiliary})}};
}

// The focal lengths differ on purpose-built values, 50 and 52, so a result that used just one of
// them would show. The principal point is the middle of the 64 x 48 image.
nlohmann::json auxiliaryEntry(nlohmann::json rgbToPrimary) {
    return {{"rgbToPrimary", rgbToPrimary}, {"imageWidth", 64},        {"imageHeight", 48},      {"focalLengthX", 50.0},
            {"focalLengthY", 52.0},         {"principalPointX", 32.0}, {"principalPointY", 24.0}};
}

TEST(AuxiliaryCalibration, ReadsTheFirstAuxiliaryEntry) {
    // A calibration without an "auxiliary" key is not an error: the result simply has no camera.
    EXPECT_FALSE(replay::readAuxiliaryCalibration(nlohmann::json{{"cameras", {}}}).camera);

    const AuxiliaryCalibration three =
        replay::readAuxiliaryCalibration(calibrationWith(auxiliaryEntry({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}})));
    ASSERT_TRUE(three.camera);
    EXPECT_EQ(three.camera->parameters().model, tracker::Camera::PINHOLE);
    // The single focal length is the mean of the two: (50 + 52) / 2 = 51.
    EXPECT_DOUBLE_EQ(three.camera->focalLength(), 51.0);
    const AuxiliaryCalibration::Matrix4 expected{{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(three.rgbToPrimary, expected) << "a 3-row matrix keeps the identity's fourth row and column";

    nlohmann::json distorted = auxiliaryEntry({{1, 0, 0, 0.1}, {0, 1, 0, 0.2}, {0, 0, 1, 0.3}, {0, 0, 0, 1}});
    // The presence of distortion coefficients selects the camera model: the entry above had none
    // and became a pinhole camera.
    distorted["distortionCoefficients"] = {0.1, -0.05, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const AuxiliaryCalibration four = replay::readAuxiliaryCalibration(calibrationWith(distorted));
    EXPECT_EQ(four.camera->parameters().model, tracker::Camera::BROWN_CONRADY);
    // The last column holds the translation, so [2][3] is the z offset 0.3 from the third row.
    EXPECT_DOUBLE_EQ(four.rgbToPrimary[2][3], 0.3);
}

TEST(AuxiliaryCalibration, MalformedEntriesFail) {
    struct Case {
        nlohmann::json entry;
        const char *message;
    };
    // The matrix of this entry is valid, so the missing focal length is the one thing that can
    // fail.
    nlohmann::json noFocal = auxiliaryEntry({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    noFocal.erase("focalLengthX");
    // In order: too few rows, a second row that is too short, a missing number, and text where a
    // matrix element should be a number. The shape errors and the type error have separate
    // messages.
    const Case cases[] = {
        {auxiliaryEntry({{1, 0}, {0, 1}}), "Orvanta error: x:163"},
        {auxiliaryEntry({{1, 0, 0}, {0, 1}, {0, 0, 1}}), "Orvanta error: x:165"},
        {noFocal, "Orvanta error: The calibration's auxiliary camera needs the number \"focalLengthX\"."},
        {auxiliaryEntry({{1, 0, 0}, {0, "a", 0}, {0, 0, 1}}),
         "Orvanta error: \"rgbToPrimary\" of the auxiliary camera is not numeric."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(errorOf([&] { replay::readAuxiliaryCalibration(calibrationWith(c.entry)); }), c.message)
            << c.entry.dump();
    }
}

// Frames whose pixels all hold their frame number; `count` frames, then empty
// ones.
class CountingVideo : public VideoInput {
public:
    explicit CountingVideo(int count) : count(count) {}
    void resolution(int &width, int &height) override {
        width = 64;
        height = 48;
    }
    bool fps(double &) override { return false; }
    bool colorFormat(int &format) override {
        format = static_cast<int>(orvanta::ColorFormat::GRAY);
        return true;
    }
    // Each request is logged, including those past the end, so a test can check which frames were
    // read and in what order. The end of the video is a bitmap of size 0 x 0, not a null pointer.
    void frame(std::shared_ptr<util::Bitmap> &image, int frameNumber) override {
        requested.push_back(frameNumber);
        image = util::Bitmap::create(frameNumber < count ? 64 : 0, frameNumber < count ? 48 : 0,
                                     orvanta::ColorFormat::GRAY);
        if (!image->isEmpty()) image->getMat().setTo(frameNumber);
    }
    void setResize(int, int) override {}
    void preload() override {}
    void restart() override {}

    int count;
    std::vector<int> requested;
};

// The same pose is returned for any camera index; only the time is taken from the output itself,
// so a test can trace it into the result.
struct PosedOutput : orvanta::VioOutput {
    orvanta::CameraPose getCameraPose(int) const override {
        orvanta::CameraPose p;
        p.pose.time = pose.time;
        p.pose.position = {1, 2, 3};
        p.pose.orientation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)}; // 90 degrees about z
        return p;
    }
};

PosedOutput outputWithTag(int tag, double time = 4.0) {
    PosedOutput o;
    o.tag = tag;
    o.pose.time = time;
    return o;
}

TEST(AuxiliaryVideo, FramesFollowTheOutputTagsAndThePrimaryCameraPose) {
    AuxiliaryCalibration calibration = replay::readAuxiliaryCalibration(
        calibrationWith(auxiliaryEntry({{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}})));
    auto video = std::make_unique<CountingVideo>(3);
    // Taken before the move, this reference lets the test read the request log. It stays valid
    // while `auxiliary` owns the video.
    CountingVideo &source = *video;
    auto auxiliary = replay::AuxiliaryVideo::create(std::move(video), calibration, {});
    replay::OutputFrames copies;

    EXPECT_FALSE(auxiliary->frameFor(outputWithTag(0), copies));
    const auto frame = auxiliary->frameFor(outputWithTag(2), copies);
    ASSERT_TRUE(frame);
    // Tag 2 needs video frame 1, and frame 0 is read on the way to it. Between them the two calls
    // read each frame once.
    EXPECT_EQ(source.requested, (std::vector<int>{0, 1}));
    EXPECT_EQ(frame->index, 2);
    EXPECT_EQ(frame->image->getWidth(), 64);
    // The pixel value 1 shows that the image is video frame 1, while the index above keeps the
    // output's tag, 2.
    EXPECT_EQ(static_cast<const util::Bitmap &>(*frame->image).getMat().at<std::uint8_t>(0, 0), 1);
    // The auxiliary camera sits 0.5 m along camera 0's x axis, which the
    // rotation turns into the world's y axis.
    EXPECT_DOUBLE_EQ(frame->cameraPose.pose.time, 4.0);
    // The offset (0.5, 0, 0) turned by 90 degrees about z is (0, 0.5, 0); added to the position
    // (1, 2, 3) it gives (1, 2.5, 3).
    EXPECT_NEAR(frame->cameraPose.pose.position.x, 1.0, 1e-12);
    EXPECT_NEAR(frame->cameraPose.pose.position.y, 2.5, 1e-12);
    EXPECT_NEAR(frame->cameraPose.pose.position.z, 3.0, 1e-12);
    ASSERT_TRUE(frame->cameraPose.camera);

    EXPECT_FALSE(auxiliary->frameFor(outputWithTag(2), copies)) << "a tag already passed gets no frame";
    // Tag 5 would need frame 4, but the video holds only frames 0 to 2.
    EXPECT_FALSE(auxiliary->frameFor(outputWithTag(5), copies)) << "the video has ended";
}

TEST(AuxiliaryVideo, WithoutACameraTheFrameCarriesOnlyTheTime) {
    // Undistortion is asked for here too, and without a camera it does not keep the frame from
    // coming through.
    auto auxiliary = replay::AuxiliaryVideo::create(std::make_unique<CountingVideo>(2), {}, {true});
    replay::OutputFrames copies;
    const auto frame = auxiliary->frameFor(outputWithTag(1, 7.5), copies);
    ASSERT_TRUE(frame);
    EXPECT_DOUBLE_EQ(frame->cameraPose.pose.time, 7.5);
    // The output's own position is (1, 2, 3), so the zero shows that its pose was not copied.
    EXPECT_DOUBLE_EQ(frame->cameraPose.pose.position.x, 0.0);
    EXPECT_FALSE(frame->cameraPose.camera);
}

TEST(AuxiliaryVideo, DistortedFramesAreUndistortedWithAPinholeCameraWhenAsked) {
    nlohmann::json entry = auxiliaryEntry({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    entry["distortionCoefficients"] = {0.2, -0.1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const AuxiliaryCalibration calibration = replay::readAuxiliaryCalibration(calibrationWith(entry));
    // The frame keeps its 64 x 48 size in both runs. What changes is the camera handed out with
    // it, which has to describe the image as delivered: still distorted, or already straightened.
    for (bool undistort : {false, true}) {
        auto auxiliary = replay::AuxiliaryVideo::create(std::make_unique<CountingVideo>(2), calibration, {undistort});
        replay::OutputFrames copies;
        const auto frame = auxiliary->frameFor(outputWithTag(1), copies);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image->getWidth(), 64);
        EXPECT_EQ(frame->image->getHeight(), 48);
        // The public camera type does not show its model, so the test goes through the
        // implementation class; the cast gives null for any other implementation.
        const auto *camera = dynamic_cast<const api::CameraImpl *>(frame->cameraPose.camera.get());
        ASSERT_TRUE(camera);
        EXPECT_EQ(camera->camera->parameters().model,
                  undistort ? tracker::Camera::PINHOLE : tracker::Camera::BROWN_CONRADY);
    }
}

} // namespace
