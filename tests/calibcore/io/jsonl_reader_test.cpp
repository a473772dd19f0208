/*
 * Feeds short JSON-lines files to JsonlReader and checks what its callbacks deliver. Delivered
 * builds a reader whose callbacks append to its own vectors, and the fixture writes a text to
 * data.jsonl in a scratch folder and reads it through such a reader. Bad input has two outcomes
 * that the tests keep apart: a line that cannot be read ends the read with an error, while a
 * number out of range drops its line with a warning and reading goes on.
 */
#include "orvanta/calibration/jsonl_reader.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using orvanta::calibration::JsonlReader;

// Everything a read delivered, in order, as text.
struct Delivered {
    std::vector<std::string> items;
    // Full values behind the short texts: the n-th "frames" item belongs to frameSets[n] and the
    // n-th "pose" item to poses[n].
    std::vector<std::vector<JsonlReader::FrameParameters>> frameSets;
    std::vector<JsonlReader::Pose> poses;

    // The callbacks capture this, so the object must stay alive and in place for as long as the
    // returned reader is used.
    JsonlReader reader(bool withFrames = true) {
        JsonlReader r;
        r.onGyroscope = [this](double t, double x, double y, double z) {
            // The three axes are folded into their sum: values 1, 2, 3 at time 1.0 become "gyro
            // 1.000000 6.000000".
            items.push_back("gyro " + std::to_string(t) + " " + std::to_string(x + y + z));
        };
        r.onAccelerometer = [this](double t, double x, double y, double z) {
            items.push_back("accel " + std::to_string(t) + " " + std::to_string(x + y + z));
        };
        // Without this the callback stays unset, which changes how the reader treats frames lines.
        if (withFrames) {
            r.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) {
                items.push_back("frames");
                frameSets.push_back(frames);
            };
        }
        r.onPose = [this](JsonlReader::Pose pose) {
            items.push_back("pose " + std::to_string(pose.positionX));
            poses.push_back(pose);
        };
        return r;
    }
};

class JsonlReaderTest : public ::testing::Test {
protected:
    // Replaces data.jsonl and reads it at once. The results are added to the fixture's delivered,
    // which is not cleared between calls.
    void read(const std::string &text, const std::string &poseName = "", bool withFrames = true) {
        folder.write("data.jsonl", text);
        delivered.reader(withFrames).read(folder.file("data.jsonl"), poseName);
    }
    calibtest::ScratchFolder folder;
    Delivered delivered;
};

TEST_F(JsonlReaderTest, DeliversSamplesInFileOrderAndSkipsLinesWithoutTime) {
    // Two of the six lines deliver something. The others have no time, an unhandled sensor type,
    // an array instead of an object, or no known content. The accelerometer's fourth value is
    // ignored: 0.5 + 0.5 + 1 gives 2, not 9.
    read(R"({"sdkVersion": "1.0", "version": 2}
{"time": 1.0, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}}
{"time": 2.5, "sensor": {"type": "magnetometer", "values": [1, 2, 3]}}
{"time": 1.5, "sensor": {"type": "accelerometer", "values": [0.5, 0.5, 1, 7]}}
[1, 2]
{"time": 3.0, "other": 1}
)");
    EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 1.000000 6.000000", "accel 1.500000 2.000000"}));
}

TEST_F(JsonlReaderTest, FramesAreOrderedByCameraAndTheFirstEntryOfAnIndexWins) {
    // Camera 1 is listed before camera 0 but must come second. Camera 0 has two entries, and the
    // one with focalLength 500 wins over the later focalLengthX 1; its index written as 0.0 still
    // counts as 0.
    read(
        R"({"time": 4.0, "number": 7, "frames": [{"cameraInd": 1, "missingBitmap": true}, {"cameraInd": 0.0, "cameraParameters": {"focalLength": 500}}, {"cameraInd": 0, "cameraParameters": {"focalLengthX": 1}}]}
{"time": 5.0, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLengthX": 400, "focalLengthY": 0, "focalLength": 500, "principalPointX": 3, "principalPointY": null}}]}
)");
    ASSERT_EQ(delivered.frameSets.size(), 2u);
    const auto &first = delivered.frameSets[0];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].cameraInd, 0);
    // A lone focalLength serves both axes, and a principal point that is not given reads as -1.
    EXPECT_EQ(first[0].focalLengthX, 500.0);
    EXPECT_EQ(first[0].focalLengthY, 500.0);
    EXPECT_EQ(first[0].principalPointX, -1.0);
    EXPECT_EQ(first[0].principalPointY, -1.0);
    EXPECT_TRUE(first[0].hasBitmap);
    EXPECT_EQ(first[0].number, 7);
    EXPECT_EQ(first[0].time, 4.0);
    EXPECT_EQ(first[1].cameraInd, 1);
    EXPECT_FALSE(first[1].hasBitmap);

    const auto &second = delivered.frameSets[1][0];
    // A focalLengthY of 0 does not count as given, so the pair is not used and both axes take
    // focalLength 500, even though focalLengthX is 400. A null principalPointY is treated like a
    // missing one.
    EXPECT_EQ(second.focalLengthX, 500.0);
    EXPECT_EQ(second.focalLengthY, 500.0);
    EXPECT_EQ(second.principalPointX, 3.0);
    EXPECT_EQ(second.principalPointY, -1.0);
    EXPECT_EQ(second.number, -1);
}

TEST_F(JsonlReaderTest, PoseFilterAppliesToNamedPosesOnly) {
    // The first line yields one pose, its groundTruth with x 1, and not the pose with x 2. The
    // pose named other fails the filter, mocap passes it, and the last groundTruth has no
    // orientation and gives nothing.
    read(
        R"({"time": 1.0, "groundTruth": {"position": {"x": 1, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}, "pose": {"position": {"x": 2, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 2.0, "pose": {"name": "other", "position": {"x": 3, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 3.0, "pose": {"name": "mocap", "position": {"x": 4, "y": 5, "z": 6}, "orientation": {"w": 2, "x": 0, "y": 0, "z": 0}}}
{"time": 4.0, "groundTruth": {"position": {"x": 9, "y": 0, "z": 0}}}
)",
        "mocap");
    EXPECT_EQ(delivered.items, (std::vector<std::string>{"pose 1.000000", "pose 4.000000"}));
    EXPECT_EQ(delivered.poses[1].time, 3.0);
    EXPECT_EQ(delivered.poses[1].orientationW, 2.0); // as written, not normalised
    EXPECT_EQ(delivered.poses[1].positionZ, 6.0);
}

TEST_F(JsonlReaderTest, WithoutAFramesCallbackAFramesLineIsSkippedWithItsPoses) {
    // The groundTruth beside the frames, x 1, must not appear, while the sensor line delivers its
    // sample first and then its groundTruth, x 2.
    read(
        R"({"time": 1.0, "frames": [{"cameraInd": 0}], "groundTruth": {"position": {"x": 1, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 2.0, "sensor": {"type": "gyroscope", "values": [0, 0, 0]}, "groundTruth": {"position": {"x": 2, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
)",
        "", false);
    EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 2.000000 0.000000", "pose 2.000000"}));
}

// A line that cannot be read ends the read with its file and line named, after
// the lines before it were delivered.
TEST_F(JsonlReaderTest, AnUnreadableLineEndsTheReadNamingItsLine) {
    const std::string good = R"({"time": 1.0, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}})";
    struct Case {
        std::string line;
        std::string reason;
    };
    const Case cases[] = {
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
        {R"({"time": 1e400})", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {R"({"time": 4.0, "frames": [{"cameraInd": 0}, {"cameraInd": 2}]})",
         "\"frames\" has no entry for cameraInd 1 (cameras must be listed without gaps)"},
        {R"({"time": 4.0, "frames": [{"cameraInd": 1}]})",
         "\"frames\" has no entry for cameraInd 0 (cameras must be listed without gaps)"},
        {R"({"time": 4.0, "frames": [{"cameraInd": "0"}]})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"time": "4", "sensor": {"type": "accelerometer", "values": [0, 0, 1]}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"time": 4.0, "sensor": {"type": "gyroscope", "values": [0, 1]}})", "\"values\" needs three numbers"},
        {R"({"time": 4.0, "sensor": {"type": "gyroscope", "values": {"x": 0}}})", "\"values\" needs three numbers"},
    };
    for (const Case &c : cases) {
        // Hides the fixture's member on purpose of each case starting with no items.
        Delivered delivered;
        // The bad line stands between two good ones. The first ends in a carriage return and line
        // feed and must still parse; the last must not be delivered, which the single expected
        // item shows.
        folder.write("data.jsonl", good + "\r\n" + c.line + "\n" + good + "\n");
        EXPECT_EQ(errorOf([&] { delivered.reader().read(folder.file("data.jsonl"), ""); }),
                  "Orvanta error: " + folder.file("data.jsonl") + " line 2: " + c.reason)
            << c.line;
        EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 1.000000 1.000000"})) << c.line;
    }
}

// A number that does not fit where the reader puts it skips its whole line
// with a warning; the lines around it are delivered.
TEST_F(JsonlReaderTest, ANumberOutOfRangeSkipsItsLine) {
    // A fragment to be placed inside an object; its x of 7 makes the pose recognisable in the
    // items.
    const std::string pose =
        R"("pose": {"position": {"x": 7, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}})";
    struct Case {
        std::string line;
        const char *field;
    };
    // Several values lie just past a limit: -4.000001e9 against the time limit of 4e9 seconds, and
    // 2147483648 against the largest 32-bit integer, 2147483647. One bad cameraInd drops the whole
    // set, even when camera 0 beside it is good.
    const Case cases[] = {
        {R"({"time": 1e300, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}})", "time"},
        {R"({"time": -4.000001e9, "sensor": {"type": "accelerometer", "values": [0, 0, 1]}})", "time"},
        {R"({"time": 1e300, "frames": [{"cameraInd": 0}]})", "time"},
        {R"({"time": 9e99, )" + pose + "}", "time"},
        {R"({"time": 2.0, "frames": [{"cameraInd": 0}, {"cameraInd": 3000000000}]})", "cameraInd"},
        {R"({"time": 2.0, "frames": [{"cameraInd": -1}]})", "cameraInd"},
        {R"({"time": 2.0, "number": 2147483648, "frames": [{"cameraInd": 0}]})", "number"},
        {R"({"time": 2.0, "number": -1e10, "frames": [{"cameraInd": 0}]})", "number"},
        // The pose's own range makes the whole line go, the sample too.
        {R"({"time": 5e9, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}, )" + pose + "}", "time"},
    };
    for (const Case &c : cases) {
        Delivered delivered;
        folder.write("data.jsonl", R"({"time": 1.0, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}})"
                                   "\n" +
                                       c.line + "\n" + R"({"time": 3.0, )" + pose + "}\n");
        // Comparing all captured text also shows that a line is reported once, even when a sample
        // and a pose share its bad time.
        testing::internal::CaptureStderr();
        delivered.reader().read(folder.file("data.jsonl"), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Orvanta WARN: " + folder.file("data.jsonl") + " line 2: " + c.field + " out of range\n")
            << c.line;
        EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 1.000000 1.000000", "pose 7.000000"})) << c.line;
    }
}

TEST_F(JsonlReaderTest, TheEdgesOfTheRangesAreKept) {
    // Both time limits are inclusive. The indices 1.5 and true become 1 and -0.5 becomes 0, so
    // three entries make two cameras and -0.5 is not refused as negative.
    read(R"({"time": -4e9, "sensor": {"type": "gyroscope", "values": [0, 0, 1]}}
{"time": 4e9, "number": -2147483648, "frames": [{"cameraInd": 1.5}, {"cameraInd": true}, {"cameraInd": -0.5}]}
{"time": 4e9, "number": 2147483647, "frames": [{"cameraInd": 0}]}
)");
    ASSERT_EQ(delivered.frameSets.size(), 2u);
    // Truncated toward zero, as an integer conversion does.
    EXPECT_EQ(delivered.frameSets[0].size(), 2u);
    EXPECT_EQ(delivered.frameSets[0][0].number, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(delivered.frameSets[1][0].number, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(delivered.items.front(), "gyro -4000000000.000000 1.000000");
}

TEST_F(JsonlReaderTest, MissingFile) {
    EXPECT_EQ(errorOf([&] { delivered.reader().read(folder.file("nothing.jsonl"), ""); }),
              "Orvanta data.jsonl file not found");
}

} // namespace
