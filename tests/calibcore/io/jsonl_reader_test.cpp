#include "orvanta/calibration/jsonl_reader.h"

#include "support/exception_message.h"
#include "video_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

using orvanta::calibration::JsonlReader;

// Everything a read delivered, in order, as text.
struct Delivered {
    std::vector<std::string> items;
    std::vector<std::vector<JsonlReader::FrameParameters>> frameSets;
    std::vector<JsonlReader::Pose> poses;

    JsonlReader reader(bool withFrames = true) {
        JsonlReader r;
        r.onGyroscope = [this](double t, double x, double y, double z) {
            items.push_back("gyro " + std::to_string(t) + " " + std::to_string(x + y + z));
        };
        r.onAccelerometer = [this](double t, double x, double y, double z) {
            items.push_back("accel " + std::to_string(t) + " " + std::to_string(x + y + z));
        };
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
    void read(const std::string &text, const std::string &poseName = "", bool withFrames = true) {
        folder.write("data.jsonl", text);
        delivered.reader(withFrames).read(folder.file("data.jsonl"), poseName);
    }
    calibtest::ScratchFolder folder;
    Delivered delivered;
};

TEST_F(JsonlReaderTest, DeliversSamplesInFileOrderAndSkipsLinesWithoutTime) {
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
    read(
        R"({"time": 4.0, "number": 7, "frames": [{"cameraInd": 1, "missingBitmap": true}, {"cameraInd": 0.0, "cameraParameters": {"focalLength": 500}}, {"cameraInd": 0, "cameraParameters": {"focalLengthX": 1}}]}
{"time": 5.0, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLengthX": 400, "focalLengthY": 0, "focalLength": 500, "principalPointX": 3, "principalPointY": null}}]}
)");
    ASSERT_EQ(delivered.frameSets.size(), 2u);
    const auto &first = delivered.frameSets[0];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].cameraInd, 0);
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
    EXPECT_EQ(second.focalLengthX, 500.0);
    EXPECT_EQ(second.focalLengthY, 500.0);
    EXPECT_EQ(second.principalPointX, 3.0);
    EXPECT_EQ(second.principalPointY, -1.0);
    EXPECT_EQ(second.number, -1);
}

TEST_F(JsonlReaderTest, AGapInTheCameraIndicesIsOutOfRange) {
    EXPECT_EQ(
        messageOf<std::out_of_range>([&] { read(R"({"time": 4.0, "frames": [{"cameraInd": 0}, {"cameraInd": 2}]})"); }),
        "invalid map<K, T> key");
}

TEST_F(JsonlReaderTest, PoseFilterAppliesToNamedPosesOnly) {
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
    read(
        R"({"time": 1.0, "frames": [{"cameraInd": 0}], "groundTruth": {"position": {"x": 1, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
{"time": 2.0, "sensor": {"type": "gyroscope", "values": [0, 0, 0]}, "groundTruth": {"position": {"x": 2, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}}
)",
        "", false);
    EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 2.000000 0.000000", "pose 2.000000"}));
}

TEST_F(JsonlReaderTest, AnEmptyLineEndsTheReadAfterTheLinesBefore) {
    EXPECT_THROW(read("{\"time\": 1.0, \"sensor\": {\"type\": \"gyroscope\", \"values\": [0, 0, 1]}}\r\n\n"
                      "{\"time\": 2.0, \"sensor\": {\"type\": \"gyroscope\", \"values\": [0, 0, 1]}}\n"),
                 nlohmann::json::parse_error);
    EXPECT_EQ(delivered.items, (std::vector<std::string>{"gyro 1.000000 1.000000"}));
}

TEST_F(JsonlReaderTest, MissingFile) {
    EXPECT_EQ(errorOf([&] { delivered.reader().read(folder.file("nothing.jsonl"), ""); }),
              "Orvanta data.jsonl file not found");
}

} // namespace
