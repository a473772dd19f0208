/*
 * Runs the replay input filters one at a time over short scripted sample lists and checks what
 * they pass on. Samples come from frameSample and imuSample, a ScriptedInput hands them to the
 * stage under test, and drain pulls the results; where a toggle has to fall between two samples,
 * the test calls next itself. Many stages strip parts from a sample and still pass it on, so the
 * checks look at which optional fields remain as well as at the number of samples. The expected
 * values follow from small hand-picked times and numbers.
 */
#include "replay/filters/filter_time_window.h"
#include "replay/filters/simple_filters.h"
#include "scripted_input.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace {

using odometry::InputFilter;
using odometry::InputSample;

using test::ScriptedInput;

// Builds a sample with one frame and a 2 x 2 grey image for camera 0. The time is set on both the
// sample and its frame, because a filter that shifts time has to change both.
InputSample frameSample(double time, int number, std::vector<int> featureIds = {}) {
    InputSample s;
    s.time = time;
    s.frameNumber = number;
    InputSample::Frame frame;
    frame.time = time;
    for (int id : featureIds) frame.features.push_back({id, 1, 2});
    s.frames = std::vector<InputSample::Frame>{frame};
    s.images.emplace();
    (*s.images)[0] = util::Bitmap::create(2, 2, orvanta::ColorFormat::GRAY);
    // A tag other than -1, so that the repeat test can see it being reset.
    s.triggerTag = 3;
    return s;
}

InputSample imuSample(double time) {
    InputSample s;
    s.time = time;
    s.accelerometer = InputSample::Vector3{0, 0, 9.8};
    s.gyroscope = InputSample::Vector3{0, 0, 0};
    return s;
}

using test::drain;

TEST(SimpleFilters, RepeatPlaysOnWithContinuedTimesAndIds) {
    auto source = std::make_shared<ScriptedInput>(
        std::vector<InputSample>{frameSample(10.0, 0, {1, 7}), imuSample(15.0), frameSample(20.0, 1, {3})});
    auto stage = odometry::createFilterRepeatInput(source, 2);
    const auto out = drain(*stage);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(source->rewinds, 1);
    EXPECT_DOUBLE_EQ(out[3].time, 20.0001);
    EXPECT_DOUBLE_EQ((*out[3].frames)[0].time, 20.0001);
    EXPECT_EQ((*out[3].frames)[0].features[0].id, 1 + 8);
    EXPECT_EQ((*out[3].frames)[0].features[1].id, 7 + 8);
    EXPECT_DOUBLE_EQ(out[5].time, 30.0001);
    for (const auto &s : out) EXPECT_EQ(s.triggerTag, -1);

    // A count of 0 repeats without end, so only the limit given to drain stops this loop.
    auto endless =
        odometry::createFilterRepeatInput(std::make_shared<ScriptedInput>(std::vector<InputSample>{imuSample(1.0)}), 0);
    EXPECT_EQ(drain(*endless, 50).size(), 50u);
}

// A jump forward names the number that was expected: after 6 comes 8, reported as 7 -> 8. A number
// at or below the last one gets the other message, as for the second 8 and the 7. The five samples
// still pass, and a start other than 0 is reported too.
TEST(SimpleFilters, FrameNumberCheckWarnsOnly) {
    std::vector<InputSample> samples;
    for (int n : {5, 6, 8, 8, 7}) samples.push_back(frameSample(n, n));
    auto stage = odometry::createFilterConsecutiveCheck(std::make_shared<ScriptedInput>(samples));
    testing::internal::CaptureStderr();
    EXPECT_EQ(drain(*stage).size(), 5u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Orvanta WARN: First frame number is 5.\n"
                   "Orvanta WARN: Frame metadata indices are not consecutive: 7 -> 8\n"
                   "Orvanta WARN: missing / duplicate / out-of-order frame 8\n"
                   "Orvanta WARN: missing / duplicate / out-of-order frame 7\n");
}

TEST(SimpleFilters, ThinningKeepsTheRightSamples) {
    std::vector<InputSample> frames;
    for (int n = 0; n < 7; ++n) {
        InputSample s = frameSample(n, n);
        s.accelerometer = InputSample::Vector3{0, 0, 1};
        frames.push_back(s);
    }
    // Samples between the kept frames lose their frames and images together but keep their
    // accelerometer reading.
    auto frameSub = odometry::createFilterFrameSub(std::make_shared<ScriptedInput>(frames), 3);
    std::vector<int> kept;
    for (const auto &s : drain(*frameSub)) {
        EXPECT_TRUE(s.accelerometer) << "other parts stay";
        EXPECT_EQ(s.frames.has_value(), s.images.has_value());
        if (s.frames) kept.push_back(s.frameNumber);
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 6}));

    std::vector<InputSample> imu;
    for (int i = 0; i < 6; ++i) imu.push_back(imuSample(i));
    // With this gyroscope value gone, the remaining ones sit at 0, 2, 3, 4 and 5. Taking every
    // second of those leaves 0, 3 and 5, while the accelerometer keeps 0, 2 and 4. One counter
    // shared by both sensors would give a different gyroscope list.
    imu[1].gyroscope.reset();
    auto imuSub = odometry::createFilterImuSub(std::make_shared<ScriptedInput>(imu), 2);
    std::vector<int> accelerometers, gyroscopes;
    const auto out = drain(*imuSub);
    for (int i = 0; i < 6; ++i) {
        if (out[i].accelerometer) accelerometers.push_back(i);
        if (out[i].gyroscope) gyroscopes.push_back(i);
    }
    EXPECT_EQ(accelerometers, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(gyroscopes, (std::vector<int>{0, 3, 5})) << "counted on its own";

    // Here the frame entry stays on each sample and only the bitmap goes. The image slot is left
    // null, and the frame is marked with missingBitmap and color format 0.
    auto keyframes = odometry::createFilterKeyframeBitmaps(std::make_shared<ScriptedInput>(frames), 3);
    for (const auto &s : drain(*keyframes)) {
        const bool keeps = s.frameNumber % 3 == 0;
        EXPECT_EQ(static_cast<bool>(s.images->at(0)), keeps) << s.frameNumber;
        EXPECT_EQ((*s.frames)[0].missingBitmap, !keeps);
        EXPECT_EQ((*s.frames)[0].colorFormat == 0, !keeps);
    }

    // A step of 0 is refused when the stage is created, before a sample is pulled.
    EXPECT_EQ(errorOf([&] { odometry::createFilterFrameSub(std::make_shared<ScriptedInput>(frames), 0); }),
              "Orvanta error: x:219");
    EXPECT_EQ(errorOf([&] { odometry::createFilterImuSub(std::make_shared<ScriptedInput>(frames), 0); }),
              "Orvanta error: x:245");
}

TEST(SimpleFilters, TimeWindowsCountFromTheFirstFrame) {
    // Stop 10 s after the first frame at t = 100.
    auto runUntil = odometry::createFilterRunUntil(std::make_shared<ScriptedInput>(std::vector<InputSample>{
                                                       imuSample(50), frameSample(100, 0), frameSample(109.9, 1),
                                                       imuSample(110.5), frameSample(110.9, 2), imuSample(111)}),
                                                   10);
    // The limit is 100 + 10 = 110, and a frame is what ends the stream. The IMU sample at 110.5
    // still passes as the fourth, and the frame at 110.9 stops the run.
    EXPECT_EQ(drain(*runUntil).size(), 4u);

    // A first frame at exactly 0 does not count as the reference.
    auto skip = odometry::createFilterSkipUntil(
        std::make_shared<ScriptedInput>(std::vector<InputSample>{imuSample(0), frameSample(0, 0), frameSample(1, 1),
                                                                 imuSample(4), frameSample(6, 2), imuSample(6.1)}),
        5);
    // Counted from the frame at t = 1, skipping lasts until 1 + 5 = 6, and the frame at exactly 6
    // passes. Skipped samples come out emptied and are not removed, so the count stays six.
    const auto skipped = drain(*skip);
    ASSERT_EQ(skipped.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(skipped[i].frames || skipped[i].accelerometer) << i;
    EXPECT_TRUE(skipped[4].frames);
    EXPECT_TRUE(skipped[5].accelerometer);

    // The stream ends at the first frame beyond the maximum. With 0, only the IMU sample before
    // the first frame comes out; with 2, the samples at 0, 1, 1.5 and 2 do.
    for (int maximum : {0, 2}) {
        auto maxFrames = odometry::createFilterMaxFrames(
            std::make_shared<ScriptedInput>(std::vector<InputSample>{imuSample(0), frameSample(1, 0), imuSample(1.5),
                                                                     frameSample(2, 1), frameSample(3, 2)}),
            maximum);
        EXPECT_EQ(drain(*maxFrames).size(), maximum == 0 ? 1u : 4u) << maximum;
    }
}

// The first three samples come out emptied, among them the pose at t = 2. The pose at 3.5 is the
// one let through, with velocity and orientation kept or removed as the two flags say. The sample
// at 4 loses its pose but keeps its IMU data.
TEST(SimpleFilters, RecordingInitialisationLetsOneGlobalPoseThrough) {
    auto withPose = [](double time) {
        InputSample s = imuSample(time);
        s.globalPose = InputSample::GlobalPose{};
        s.globalPose->velocity = InputSample::Vector3{1, 0, 0};
        s.globalPose->orientation = orvanta::Quaternion{0, 0, 0, 1};
        return s;
    };
    for (bool keep : {true, false}) {
        auto stage = odometry::createFilterRecordingInitTiming(
            std::make_shared<ScriptedInput>(
                std::vector<InputSample>{imuSample(1), withPose(2), imuSample(2.5), withPose(3.5), withPose(4)}),
            1.0, keep, keep);
        const auto out = drain(*stage);
        ASSERT_EQ(out.size(), 5u);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(out[i].accelerometer || out[i].globalPose) << "emptied " << i;
        ASSERT_TRUE(out[3].globalPose);
        EXPECT_EQ(out[3].globalPose->velocity.has_value(), keep);
        EXPECT_EQ(out[3].globalPose->orientation.has_value(), keep);
        EXPECT_FALSE(out[4].globalPose);
        EXPECT_TRUE(out[4].accelerometer);
    }
}

// toggle returns the new state, true for on. It can be switched between two calls of next because
// the stage treats samples as they are pulled: the first two come out under the pause, the third
// after it.
TEST(SimpleFilters, ToggledStagesActOnlyWhileOn) {
    InputSample s = imuSample(1);
    s.externalVelocity = InputSample::ExternalVelocity{};
    std::vector<InputSample> samples(3, s);
    samples[0].wgsPose = orvanta::InputGlobalPose{};
    samples[1].wgsPose = orvanta::InputGlobalPose{};
    samples[1].wgsPose->kind = 2; // ground truth
    auto pause = odometry::createInputFilterGnssPause(std::make_shared<ScriptedInput>(samples));
    EXPECT_TRUE(pause->toggle());
    InputSample out;
    ASSERT_TRUE(pause->next(out));
    EXPECT_FALSE(out.wgsPose || out.externalVelocity);
    ASSERT_TRUE(pause->next(out));
    EXPECT_TRUE(out.wgsPose) << "ground truth passes";
    EXPECT_FALSE(pause->toggle());
    ASSERT_TRUE(pause->next(out));
    EXPECT_TRUE(out.externalVelocity);

    InputSample frame = frameSample(1, 0);
    frame.images->at(0)->getMat().setTo(200);
    auto occlusion = odometry::createInputFilterSimulatedOcclusion(
        std::make_shared<ScriptedInput>(std::vector<InputSample>{frame}), 0.05f);
    EXPECT_TRUE(occlusion->toggle());
    ASSERT_TRUE(occlusion->next(out));
    // The image is darkened by the given factor: 200 * 0.05 = 10.
    EXPECT_EQ(out.images->at(0)->getConstData()[0], 10);
}

} // namespace
