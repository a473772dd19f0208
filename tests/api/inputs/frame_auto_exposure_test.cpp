/*
 * Feeds frames of known brightness to a session with automatic exposure and checks which of them
 * are handed on and what the exposure callback is told. ExposureSession switches the feature on
 * and gathers the callback's reports, while its FrameSession gathers the frame sets that come out.
 * One report is already made while the session is built, so the answer to the first image is the
 * second entry. Counts of reports and sets are compared after each input, because a frame can be
 * measured and still be held back.
 */
#include "frame_session.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace {

using frames_test::FrameSession;
using frames_test::HEIGHT;
using frames_test::WIDTH;

const orvanta::ColorFormat EXPOSURE_GRAY = orvanta::ColorFormat::GRAY;

// A session with automatic exposure whose callback collects every report.
struct ExposureSession {
    // Must stay declared before the session. Members are built in this order, and the starting
    // setting is reported while the session is being constructed, so the vector has to exist by
    // then.
    std::vector<orvanta::AutoExposureOutput> reports;
    FrameSession frames;

    explicit ExposureSession(bool withCallback = true, bool waitForInitialization = true)
        : frames([&](api::InternalAPI::DebugParameters &d) {
              d.parameters.core.aeEnabled = true;
              d.parameters.core.aeWaitForInitialization = waitForInitialization;
              // Left unset when not wanted, which the session treats as having nobody who could
              // change the exposure.
              if (withCallback) {
                  // The callback keeps a pointer to this object, so an ExposureSession has to stay
                  // where it was built and must not be copied or moved.
                  d.autoExposureCallback = [this](const orvanta::AutoExposureOutput &o) { reports.push_back(o); };
              }
          }) {}

    api::InternalAPIImplementation &session() { return *frames.session; }
};

// Sets the same value in every channel. The rows are allocated without gaps, so the data pointer
// can be passed to inputs that take no stride.
cv::Mat uniformImage(std::uint8_t value, int type = CV_8UC1) {
    return cv::Mat(HEIGHT, WIDTH, type, cv::Scalar::all(value));
}

// A black frame is measured and reported but goes no further; the frame of 150 that follows is
// accepted. The counter therefore ends at 1 although two frames were given.
TEST(FrameAutoExposure, FramesWaitUntilTheExposureHasSettled) {
    ExposureSession s;
    ASSERT_EQ(s.reports.size(), 1u) << "the starting setting";
    const cv::Mat dark = uniformImage(0);
    s.session().addMonoFrame(1.0, WIDTH, HEIGHT, dark.data, EXPOSURE_GRAY, 5);
    EXPECT_EQ(s.session().inputFrameCounter, 0u) << "held back before it is counted";
    EXPECT_TRUE(s.frames.sets.empty());
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[1].cameraIndex, 5) << "the frame number";
    EXPECT_EQ(s.reports[1].brightness, 0);
    const cv::Mat good = uniformImage(150);
    s.session().addMonoFrame(2.0, WIDTH, HEIGHT, good.data, EXPOSURE_GRAY, 6);
    EXPECT_EQ(s.session().inputFrameCounter, 1u);
    EXPECT_EQ(s.frames.sets.size(), 1u);
}

TEST(FrameAutoExposure, FramesAreNotHeldWhenNothingCanChangeTheExposure) {
    // No callback: the exposure never changes, so holding frames back until
    // the scene happens to be bright enough would only drop them.
    ExposureSession withoutCallback(false);
    const cv::Mat dark = uniformImage(0);
    withoutCallback.session().addMonoFrame(1.0, WIDTH, HEIGHT, dark.data, EXPOSURE_GRAY, 0);
    EXPECT_EQ(withoutCallback.frames.sets.size(), 1u);
    // The frame got through although the controller never settled, so it was the missing callback
    // that let it pass.
    EXPECT_FALSE(withoutCallback.session().autoExposure->isInitialized());
    ExposureSession notWaiting(true, false);
    // Turning the waiting off does not turn the measuring off: the black pair is handed on and
    // still adds one report to the starting one, not one per image.
    notWaiting.session().addStereoFrame(1.0, WIDTH, HEIGHT, dark.data, dark.data, EXPOSURE_GRAY, 0);
    EXPECT_EQ(notWaiting.frames.sets.size(), 1u);
    EXPECT_EQ(notWaiting.reports.size(), 2u);
}

TEST(FrameAutoExposure, FrameSetsGiveTheirRowStrideInBytes) {
    ExposureSession s(true, false);
    // RGB rows padded by four pixels of black; the image itself is 150.
    const int stride = (WIDTH + 4) * 3;
    // Each row ends in 12 zero bytes. Taking the stride as a count of pixels would step three
    // times too far per row.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride * HEIGHT), 0);
    for (int y = 0; y < HEIGHT; ++y) std::fill_n(&pixels[static_cast<std::size_t>(y * stride)], WIDTH * 3, 150);
    const std::vector<std::uint16_t> depth(static_cast<std::size_t>(WIDTH * HEIGHT), 1000);
    // The depth frame is put first on purpose, so the controller has to look for the image and
    // cannot simply take the first entry. Its rows have no padding, so its stride stays at the
    // default.
    orvanta::InputFrame frames[2];
    frames[0].data = reinterpret_cast<const std::uint8_t *>(depth.data());
    frames[0].width = WIDTH;
    frames[0].height = HEIGHT;
    frames[0].isDepth = true;
    frames[0].depthScale = 0.001f;
    frames[0].colorFormat = orvanta::ColorFormat::GRAY16;
    frames[1].data = pixels.data();
    frames[1].width = WIDTH;
    frames[1].height = HEIGHT;
    frames[1].stride = stride;
    frames[1].colorFormat = orvanta::ColorFormat::RGB;
    // Far longer than the controller permits, so the report shows the limit of 30000 microseconds
    // instead.
    frames[1].exposureTime = 0.5f;
    const orvanta::InputFrameSet set{frames, 2, 3.0, 9};
    s.session().addFrameSet(&set);
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[1].brightness, 150) << "read as pixels of the image, not past its rows";
    EXPECT_EQ(s.reports[1].exposureTimeMicros[0], 30000u) << "the frame's own exposure, clamped";
    EXPECT_EQ(s.reports[1].cameraIndex, 9);
}

// The report count stays at the one starting setting, while the frame sets are still handed on,
// even with a black image beside the features.
TEST(FrameAutoExposure, InputsWithoutAnImageLeaveTheControllerAlone) {
    ExposureSession stereo(true, false);
    const orvanta::StereoFeature feature{1, {5, 5}, {4, 5}};
    stereo.session().addStereoFeatures(1.0, WIDTH, HEIGHT, &feature, 1, 0);
    EXPECT_EQ(stereo.reports.size(), 1u);
    EXPECT_EQ(stereo.frames.sets.size(), 1u);
    // Without SLAM the image of a feature input is not the engine's concern.
    ExposureSession mono(true, false);
    const orvanta::MonocularFeature point{1, {5, 5}};
    const cv::Mat dark = uniformImage(0);
    mono.session().addMonoFeatureFrame(2.0, WIDTH, HEIGHT, &point, 1, dark.data, EXPOSURE_GRAY, 0);
    EXPECT_EQ(mono.reports.size(), 1u);
    EXPECT_EQ(mono.frames.sets.size(), 1u);
}

} // namespace
