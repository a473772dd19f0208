/*
 * These tests wrap a scripted list of samples in one filter stage, drain it and compare what comes
 * out. The option text is parsed when the stage is created, so malformed text shows up there,
 * while windows and offsets act as samples are pulled. Groups in a text are separated by colons
 * and their tokens by commas. Pause windows count seconds from the start of the stream, not
 * absolute sample times.
 */
#include "replay/filters/pause_and_shift_filters.h"
#include "scripted_input.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

using odometry::InputFilter;
using odometry::InputSample;

using ListInput = test::ScriptedInput;

// The time is set on the sample and on its frame entry, since a shift has to move both. The image
// is one flat grey value, so a single byte tells which image came out.
InputSample frame(double time, std::uint8_t value = 100) {
    InputSample s;
    s.time = time;
    s.frames = std::vector<InputSample::Frame>(1);
    (*s.frames)[0].time = time;
    s.images.emplace();
    auto image = util::Bitmap::create(2, 2, orvanta::ColorFormat::GRAY);
    image->getMat().setTo(value);
    (*s.images)[0] = std::move(image);
    return s;
}

// Both sensors sit in one sample, so a pause of one kind can leave the other in place, and a shift
// of the whole IMU reaches it twice.
InputSample imu(double time) {
    InputSample s;
    s.time = time;
    s.accelerometer = InputSample::Vector3{0, 0, 9.8};
    s.gyroscope = InputSample::Vector3{0, 0, 0};
    return s;
}

TEST(PauseAndShiftFilters, BadTextsAreRefusedWithTheirMessages) {
    auto none = std::make_shared<ListInput>(std::vector<InputSample>{});
    struct Case {
        std::function<void()> build;
        std::string message;
    };
    // A pause group needs a kind plus pairs of start and end, hence the odd token count: `gyro,5`
    // has two. Groups after `null` are not parsed, so the unknown `wheel` goes unnoticed there.
    // For time shifts `null` needs a value like any other kind, and `freeze` is known only to
    // pauses. A percent sign is cut off before the number is read, so the message names `a`, not
    // `a%`.
    const std::vector<Case> cases = {
        {[&] { odometry::createFilterPauseData(none, "gyro,5", 0.05f); },
         "Orvanta error: Failed parsing -pauseData type `gyro,5`. Expected odd number of tokens."},
        {[&] { odometry::createFilterPauseData(none, "frames,1,2::gyro,1,2", 0.05f); },
         "Orvanta error: Failed parsing -pauseData type ``. Expected odd number of tokens."},
        {[&] { odometry::createFilterPauseData(none, "wheel,1,2", 0.05f); },
         "Orvanta error: Failed to parse -pauseData sensor kind `wheel`."},
        {[&] { odometry::createFilterPauseData(none, "gyro,x,2", 0.05f); },
         "Orvanta error: Failed parsing -pauseData value `x`. Expected a number."},
        {[&] { odometry::createFilterPauseData(none, "gyro,1,2s", 0.05f); },
         "Orvanta error: Failed parsing -pauseData value `2s`. Expected a number."},
        {[&] { odometry::createFilterShiftTime(none, "gyro,fast"); },
         "Orvanta error: Failed parsing -shiftTime value `fast`. Expected a number."},
        {[&] { odometry::createFilterVelocityOffset(none, "1,a%,2"); },
         "Orvanta error: Failed parsing -velocityOffset value `a`. Expected a number."},
        {[&] { odometry::createFilterShiftTime(none, "null"); },
         "Orvanta error: Failed parsing -shiftTime type `null`. Expected two tokens."},
        {[&] { odometry::createFilterShiftTime(none, "freeze,1"); },
         "Orvanta error: Failed to parse -shiftTime sensor kind `freeze`."},
        {[&] { odometry::createFilterPauseData(none, "null:wheel,1", 0.05f); }, "<no exception>"},
        {[&] { odometry::createFilterShiftTime(none, "null,0:wheel,1"); }, "<no exception>"},
    };
    for (const Case &c : cases) EXPECT_EQ(errorOf(c.build), c.message);
}

TEST(PauseAndShiftFilters, PausesDropTheirKindInsideTheWindow) {
    struct Case {
        std::string text;
        std::vector<bool> framesKept; // frames at relative 0, 10, 15, 20
        std::vector<bool> imuKept; // IMU at relative 12, 25
        // Samples expected from the stage; one that loses its data to a pause still counts.
        std::size_t count;
        std::string warning;
    };
    // The start belongs to the window and the end does not: `frames,10,20` drops the frames at 10
    // and 15 and keeps the one at 20. An `all` window that lasts to the end finishes the stream
    // instead of emptying samples, so `all,14,end` passes just the three samples at 0, 10 and 12.
    // A window that ends before it starts warns and drops nothing.
    const std::vector<Case> cases = {
        {"frames,10,20", {true, false, false, true}, {true, true}, 6, ""},
        {"imu,10,end", {true, true, true, true}, {false, false}, 6, ""},
        {"gyro,5,3",
         {true, true, true, true},
         {true, true},
         6,
         "Orvanta WARN: -pauseData end time 3.000000 before start time 5.000000 for `gyro`.\n"},
        {"frames,1,2:null:gyro,1,end", {true, true, true, true}, {true, true}, 6, ""},
        {"all,14,end", {true, true, false, false}, {true, false}, 3, ""},
    };
    for (const Case &c : cases) {
        // Capturing starts before the stage is built, so warnings from parsing and from draining
        // both count.
        testing::internal::CaptureStderr();
        auto stage =
            odometry::createFilterPauseData(std::make_shared<ListInput>(std::vector<InputSample>{
                                                frame(100), frame(110), imu(112), frame(115), frame(120), imu(125)}),
                                            c.text, 0.05f);
        const auto out = test::drain(*stage);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.text;
        ASSERT_EQ(out.size(), c.count) << c.text;
        // Positions of the frames and IMU samples in the scripted list below, which hold for the
        // output because a pause leaves emptied samples in place.
        const std::vector<int> frameAt = {0, 1, 3, 4}, imuAt = {2, 5};
        for (std::size_t i = 0; i < 4; ++i) {
            // Applies to the stream cut short by `all,14,end`; the size check above has already
            // ruled out samples lost by mistake.
            if (frameAt[i] >= static_cast<int>(out.size())) continue;
            const auto &s = out[frameAt[i]];
            EXPECT_EQ(s.frames.has_value(), c.framesKept[i]) << c.text << " frame " << i;
            EXPECT_EQ(s.images.has_value(), c.framesKept[i]) << c.text << " frame " << i;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (imuAt[i] >= static_cast<int>(out.size())) continue;
            EXPECT_EQ(out[imuAt[i]].accelerometer.has_value(), c.imuKept[i]) << c.text << " imu " << i;
        }
    }
}

// Unlike an `all` window that runs to the end, one with an end time keeps the number of samples:
// those inside come out blank, even their time reset to 0, and the frame at 41 passes untouched.
TEST(PauseAndShiftFilters, AClosedAllWindowEmptiesSamplesAndTheStreamGoesOn) {
    auto stage = odometry::createFilterPauseData(
        std::make_shared<ListInput>(std::vector<InputSample>{frame(0.5), imu(31), frame(35), frame(41)}), "all,30,40",
        0.05f);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(out[0].frames);
    EXPECT_FALSE(out[1].accelerometer);
    EXPECT_FALSE(out[2].frames);
    EXPECT_EQ(out[2].time, 0);
    EXPECT_TRUE(out[3].frames);
}

// The grey values 1 to 5 identify the images. The frame at 10 is the first in the window, so its 2
// also replaces the 3 at 11; at 12.5 the window is over and 4 passes.
TEST(PauseAndShiftFilters, FreezeRepeatsTheFirstImagesOfTheWindow) {
    auto stage =
        odometry::createFilterPauseData(std::make_shared<ListInput>(std::vector<InputSample>{
                                            frame(0, 1), frame(10, 2), frame(11, 3), frame(12.5, 4), frame(14, 5)}),
                                        "freeze,10,12:occlusion,14,end", 0.5f);
    std::vector<int> pixels;
    for (const auto &s : test::drain(*stage)) pixels.push_back(s.images->at(0)->getConstData()[0]);
    EXPECT_EQ(pixels, (std::vector<int>{1, 2, 2, 4, 2})) << "5 darkened by half gives 2 (rounded to even)";
}

TEST(PauseAndShiftFilters, TimeShiftsAddUpPerPart) {
    struct Case {
        std::string text;
        double imuShift;
        double frameShift;
    };
    // An IMU shift counts once for each sensor in the sample: 0.01 + 0.001 for the gyroscope and
    // 0.001 for the accelerometer make 0.012. With `all` given, the shift of 5 for `gyro` has no
    // effect. A repeated kind replaces its earlier value, so 0.25 remains of 0.5 and 0.25.
    for (const Case &c : {Case{"gyro,0.01:imu,0.001", 0.012, 0}, Case{"all,1:gyro,5", 1, 1},
                          Case{"frames,-0.02:gyro,0.5:gyro,0.25", 0.25, -0.02}}) {
        auto stage = odometry::createFilterShiftTime(
            std::make_shared<ListInput>(std::vector<InputSample>{imu(10), frame(20)}), c.text);
        const auto out = test::drain(*stage);
        // The IMU sample carries both an accelerometer and a gyroscope.
        EXPECT_NEAR(out[0].time, 10 + c.imuShift, 1e-12) << c.text;
        EXPECT_NEAR(out[1].time, 20 + c.frameShift, 1e-12) << c.text;
        EXPECT_NEAR((*out[1].frames)[0].time, 20 + c.frameShift, 1e-12) << c.text << ": and its entries";
    }
}

TEST(PauseAndShiftFilters, HeadingAndVelocityOffsets) {
    InputSample s = imu(1);
    s.heading = 10.0f;
    s.externalVelocity = InputSample::ExternalVelocity{};
    s.externalVelocity->velocity = {2, 4, -8};
    auto heading = odometry::createFilterHeadingOffset(std::make_shared<ListInput>(std::vector<InputSample>{s}), 370);
    // The sum is not wrapped to a full turn: 10 + 370 stays 380.
    EXPECT_EQ(*test::drain(*heading)[0].heading, 380.0f);

    struct Case {
        std::string text;
        InputSample::Vector3 first, second;
        bool warns;
    };
    // A later velocity of zero makes the output equal to the offset itself, which shows that
    // percentages were fixed by the first sample.
    InputSample later = s;
    later.externalVelocity->velocity = {0, 0, 0};
    // One value serves all three axes. A percentage is a share of the first velocity on that axis:
    // 50% of 4 adds 2, giving 6, and the same 2 is added to the later zero. Two values, or an
    // empty one, warn and leave velocities alone.
    for (const Case &c :
         {Case{"10", {12, 14, 2}, {10, 10, 10}, false}, Case{"10%", {2.2, 4.4, -8.8}, {0.2, 0.4, -0.8}, false},
          Case{"1,50%,0", {3, 6, -8}, {1, 2, 0}, false}, Case{"1,2", {2, 4, -8}, {0, 0, 0}, true},
          Case{"1,,2", {2, 4, -8}, {0, 0, 0}, true}}) {
        testing::internal::CaptureStderr();
        auto stage = odometry::createFilterVelocityOffset(
            std::make_shared<ListInput>(std::vector<InputSample>{s, later}), c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Orvanta WARN: Failed parsing -velocityOffset (skipping).") != std::string::npos, c.warns)
            << c.text;
        const auto out = test::drain(*stage);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(out[0].externalVelocity->velocity[i], c.first[i], 1e-6) << c.text;
            EXPECT_NEAR(out[1].externalVelocity->velocity[i], c.second[i], 1e-6) << c.text << ": fixed after the first";
        }
    }
}

} // namespace
