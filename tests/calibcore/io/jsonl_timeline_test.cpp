// The nanosecond timelines a calibration dataset takes from data.jsonl, at
// the edges of the ranges the reader lets through.

#include "orvanta/calibration/jsonl_timeline.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using orvanta::calibration::JsonlTimeline;
using orvanta::calibration::JsonlTimelineSettings;

// Reads a text as the data.jsonl of a one-camera recording, without a file, and returns the filled
// timeline. When announced is given, it collects the frame times passed to the callback in the
// order of the calls.
JsonlTimeline timelineOf(const std::string &text, double shift = 0.0, std::vector<std::int64_t> *announced = nullptr) {
    JsonlTimelineSettings settings;
    settings.cameraCount = 1;
    settings.shiftFrameTimestampsSeconds = shift;
    JsonlTimeline timeline;
    std::istringstream stream(text);
    orvanta::calibration::readJsonlTimeline(stream, "data.jsonl", settings, timeline, [&](std::int64_t t) {
        if (announced) announced->push_back(t);
    });
    return timeline;
}

const std::string POSE_AT_4E9 =
    R"({"time": 4e9, "pose": {"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})"
    "\n";

TEST(JsonlTimeline, TheWidestTimesStayInsideTheNanosecondRange) {
    std::vector<std::int64_t> announced;
    // The pose comes first and sets the origin at 4e9 s. The frame at -4e9 s lies 8e9 s before it,
    // and the shift makes that -9e9 s, or -9e18 ns, close to the 64-bit limit of about -9.22e18.
    const JsonlTimeline down = timelineOf(POSE_AT_4E9 + R"({"time": -4e9, "frames": [{"cameraInd": 0}]})"
                                                        "\n",
                                          -1e9, &announced);
    ASSERT_EQ(down.frameTimes.size(), 1u);
    EXPECT_EQ(down.frameTimes[0], -9000000000000000000);
    // Recorded times get neither the origin nor the shift.
    EXPECT_EQ(down.recordedFrameTimes[0], -4000000000000000000);
    EXPECT_EQ(down.cameraTimes.at(0), down.frameTimes);
    EXPECT_EQ(announced, down.frameTimes);
    // The shift moves frames only, so the pose stays at zero.
    EXPECT_EQ(down.poseTimes, std::vector<std::int64_t>{0});

    // Here the first frame is the origin, so the shift alone gives it 1e9 s; the second is 8e9 s
    // later and lands on 9e9 s.
    const JsonlTimeline up = timelineOf(R"({"time": -4e9, "frames": [{"cameraInd": 0}]})"
                                        "\n"
                                        R"({"time": 4e9, "frames": [{"cameraInd": 0}]})"
                                        "\n",
                                        1e9);
    EXPECT_EQ(up.frameTimes, (std::vector<std::int64_t>{1000000000000000000, 9000000000000000000}));
}

TEST(JsonlTimeline, AFirstTimeOfMinusOneSecondIsTheOriginLikeAnyOther) {
    const std::string pose =
        R"("pose": {"position": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}})";
    // Were -1 taken to mean that no origin is set yet, the second pose would become a new origin
    // and get time 0 as well, instead of 2 s.
    const JsonlTimeline timeline = timelineOf("{\"time\": -1, " + pose + "}\n{\"time\": 1, " + pose +
                                              "}\n{\"time\": 2, \"frames\": [{\"cameraInd\": 0}]}\n");
    EXPECT_EQ(timeline.poseTimes, (std::vector<std::int64_t>{0, 2000000000}));
    EXPECT_EQ(timeline.frameTimes, std::vector<std::int64_t>{3000000000});
}

TEST(JsonlTimeline, AGyroscopeSampleOlderThanOnePairedAlreadyIsDropped) {
    const JsonlTimeline timeline =
        timelineOf(R"({"time": 1.0, "sensor": {"type": "accelerometer", "values": [10, 0, 0]}}
{"time": 2.0, "sensor": {"type": "accelerometer", "values": [20, 0, 0]}}
{"time": 1.5, "sensor": {"type": "gyroscope", "values": [1, 0, 0]}}
{"time": 1.2, "sensor": {"type": "gyroscope", "values": [2, 0, 0]}}
{"time": 1.8, "sensor": {"type": "gyroscope", "values": [3, 0, 0]}}
)");
    ASSERT_EQ(timeline.gyroscope.size(), 2u);
    EXPECT_EQ(timeline.gyroscope[0].timestamp_ns, 0);
    EXPECT_EQ(timeline.gyroscope[1].timestamp_ns, 300000000);
    EXPECT_EQ(timeline.gyroscope[1].data.x(), 3.0);
    // Interpolated between 10 at time 1.0 and 20 at 2.0: at 1.8 this gives 10 + 0.8 * 10 = 18.
    EXPECT_NEAR(timeline.accelerometer[1].data.x(), 18.0, 1e-9);
}

TEST(JsonlTimeline, AShiftBeyondItsLimitFailsBeforeAnythingIsRead) {
    // NaN needs its own case because ordering comparisons with it are false, so a plain "greater
    // than the limit" check would let it pass.
    for (double shift :
         {1.000001e9, -2e9, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::vector<std::int64_t> announced;
        testing::internal::CaptureStderr();
        const std::string message =
            errorOf([&] { timelineOf(R"({"time": 1, "frames": [{"cameraInd": 0}]})", shift, &announced); });
        testing::internal::GetCapturedStderr();
        // A result of 0 from rfind means the message starts with this text. The printed shift
        // between the two checked parts is not compared.
        EXPECT_EQ(message.rfind("Orvanta shift_frame_timestamps_seconds ", 0), 0u) << message;
        EXPECT_NE(message.find(" is out of range (at most 1e+09 seconds either way)."), std::string::npos) << message;
        EXPECT_TRUE(announced.empty());
    }
}

TEST(JsonlTimeline, AnOrientationTooLongToNormaliseIsSkipped) {
    testing::internal::CaptureStderr();
    // The square of 1e200 overflows a double, so the length becomes infinite and no unit
    // quaternion can be formed. The pose after it must still be kept.
    const JsonlTimeline timeline = timelineOf(
        R"({"time": 1, "pose": {"position": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1e200, "x": 1e200, "y": 0, "z": 0}}})"
        "\n" +
        POSE_AT_4E9);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has no usable orientation, skipped"), std::string::npos);
    ASSERT_EQ(timeline.poses.size(), 1u);
    EXPECT_TRUE(timeline.poses[0].translation().allFinite());
}

} // namespace
