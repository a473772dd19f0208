// The recorder as the session uses it: one data file written in call order by
// the writer thread, the side files, and frames lines that agree with what
// the videos hold.

#include "orvanta/vio_output.h"
#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "recording_test_helpers.h"
#include "support/scratch_folder.h"
#include "tracker/records/freak_descriptor_feature.h"
#include "util/io/file_util.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using orvanta::ColorFormat;

// Raw recording stores plain pixels in data.bin instead of an encoded video, so the tests can work
// out file sizes by hand: a 6 x 4 grey frame is 24 bytes.
odometry::Parameters rawVideoParameters() {
    odometry::Parameters parameters;
    parameters.core.recordingRawFrames = true;
    return parameters;
}

// Runs the calls on a recorder of its own and returns the lines of data.jsonl. The inner block
// matters: lines are written on another thread, and the recorder's destruction is what guarantees
// that the queued ones are in the file before it is read.
std::vector<std::string> record(const ScratchFolder &folder, const std::function<void(recorder::Recorder &)> &calls,
                                const odometry::Parameters &parameters = rawVideoParameters()) {
    {
        auto recorder = recorder::Recorder::create(folder.str(), parameters, "data.jsonl");
        calls(*recorder);
    }
    return readLines(folder.file("data.jsonl"));
}

TEST(Recorder, ANewFolderGetsTheHeaderAlone) {
    ScratchFolder folder;
    // Neither "a" nor "b" exists yet, so creating the recorder has to make the whole chain of
    // folders.
    const std::string nested = folder.file("a/b");
    {
        auto recorder = recorder::Recorder::create(nested, rawVideoParameters(), "data.jsonl");
        // Written before any record call.
        EXPECT_EQ(readLines(nested + "/data.jsonl"), std::vector<std::string>{HEADER});
    }
    EXPECT_EQ(util::readFile(nested + "/data.jsonl"), HEADER + "\n");
}

TEST(Recorder, LinesFollowTheCallsAndAnOldFileIsReplaced) {
    ScratchFolder folder;
    // Old content must be gone, not appended to: the check of lines[0] below would otherwise find
    // "old content" where the header belongs.
    folder.write("data.jsonl", "old content\n");
    const auto lines = record(folder, [](recorder::Recorder &r) {
        r.recordGyro(1.0, {0.1, 0.2, 0.3});
        r.recordAcc(1.5, {0, 0, 9.81});
        r.recordGyro(2.0, {0.1, 0.2, 0.3});
        // The match is a ray followed by a 3D point. The line splits the pairs into two parallel
        // arrays, "points" and "rays", in which equal positions belong together.
        r.recordVps(3.0, std::vector<orvanta::CameraRayTo3DMatch>{{{0, 0, 1}, {1, 2, 3}}}, -1);
        r.recordBarometer(4.0, 1013.25, 293.15);
        // Without a temperature the line has just the pressure; no null or zero stands in for the
        // absent value.
        r.recordBarometer(5.0, 1000.0, std::nullopt);
    });
    // Six calls and the header make seven lines, so no call may write an extra line or be merged
    // with another.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], HEADER);
    EXPECT_EQ(lines[1], R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":1.0})");
    EXPECT_EQ(lines[2], R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.81]},"time":1.5})");
    EXPECT_EQ(lines[3], R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":2.0})");
    // A negative camera index becomes the default visual-positioning camera.
    EXPECT_EQ(lines[4], R"({"time":3.0,"vps":{"cameraInd":0,"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.0,1.0]]}})");
    EXPECT_EQ(lines[6], R"({"barometer":{"pressureHectopascals":1000.0},"time":5.0})");
}

TEST(Recorder, EveryQueuedLineIsWrittenAtShutdown) {
    ScratchFolder folder;
    constexpr int COUNT = 20000;
    const auto lines = record(folder, [](recorder::Recorder &r) {
        // The calls only queue their lines, so a loop this long can run ahead of the writer
        // thread. Whatever is still waiting when the recorder is destroyed must reach the file.
        for (int i = 0; i < COUNT; ++i) r.recordAcc(i, {double(i), 0, 0});
    });
    ASSERT_EQ(lines.size(), std::size_t(COUNT + 1));
    // Times run from 0 to 19999. Together with the line count, the last time shows that the end of
    // the queue was not cut off.
    EXPECT_EQ(nlohmann::json::parse(lines.back())["time"].get<double>(), COUNT - 1);
    EXPECT_EQ(util::readFile(folder.file("data.jsonl")).back(), '\n');
}

TEST(Recorder, CallerJsonLines) {
    ScratchFolder folder;
    const auto lines = record(folder, [](recorder::Recorder &r) {
        // A string that is already one line is written as it came: its spaces stay and "b" remains
        // before "a".
        r.recordJsonString(R"({"b": 1, "a": 2})");
        // The trailing newline is taken off before the writer adds its own; otherwise an empty
        // line would follow.
        r.recordJsonString("{\"b\": 1}\n");
        // A newline inside the text would break the rule of one value per line, so this string is
        // parsed and written anew. That is why it loses its spaces and has "a" before "b" in the
        // output.
        r.recordJsonString("{\"b\": 1,\n\"a\": [1, 2]}");
        r.recordJson(nlohmann::json{{"time", 1.0}, {"trigger", {{"tag", 3}}}});
    });
    EXPECT_EQ(lines, (std::vector<std::string>{HEADER, R"({"b": 1, "a": 2})", R"({"b": 1})", R"({"a":[1,2],"b":1})",
                                               R"({"time":1.0,"trigger":{"tag":3}})"}));
}

TEST(Recorder, AFailingLineDoesNotStopTheWriter) {
    ScratchFolder folder;
    testing::internal::CaptureStderr();
    const auto lines = record(folder, [](recorder::Recorder &r) {
        orvanta::InputGlobalPose pose;
        // No pose type has this number. The error is raised while the line is made, and it must
        // cost that line alone.
        pose.kind = 7;
        r.recordGlobalPose(pose);
        // Even a string without newlines has to be valid JSON, or it is left out of the file.
        r.recordJsonString("not json");
        // The byte 0xff can never occur in UTF-8, and nlohmann::json throws by default when it
        // dumps such a string. The failure thus comes at the last step, when the value is turned
        // into text.
        r.recordPose("\xff", orvanta::Pose{1, {0, 0, 0}, {0, 0, 0, 1}});
        // This valid call comes last to show that the writer is still running after three failures
        // in a row. Its line directly follows the header in the result.
        r.recordSpeed(3.0, 1.25, 0.01);
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Unknown pose type 7 in recording"), std::string::npos) << errors;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         HEADER, R"({"sensor":{"type":"speed","values":[1.25],"variance":0.01},"time":3.0})"}));
}

TEST(Recorder, SideFilesAreReplacedEachTime) {
    ScratchFolder folder;
    record(folder, [](recorder::Recorder &r) {
        r.recordCalibration("first");
        // Both calibration calls write calibration.json, so the later text must replace the
        // earlier one completely. A newline is added to the text given.
        r.recordCalibrationJson("second");
        r.recordConfiguration("{}");
        r.recordVioConfig("a: 1");
    });
    EXPECT_EQ(util::readFile(folder.file("calibration.json")), "second\n");
    EXPECT_EQ(util::readFile(folder.file("configuration.json")), "{}\n");
    EXPECT_EQ(util::readFile(folder.file("vio_config.yaml")), "a: 1\n");
}

TEST(Recorder, AnUnusableFolderIsReportedOnce) {
    ScratchFolder folder;
    // A plain file stands where a folder is needed, so "file/sub" cannot be created, whatever
    // rights the test runs with.
    folder.write("file", "x");
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::create(folder.file("file/sub"), rawVideoParameters(), "data.jsonl");
        // The call must neither crash nor report again: the comparison below takes the whole of
        // stderr, so a second message would fail it.
        recorder->recordGyro(1, {0, 0, 0});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: Couldn't open file in " + folder.file("file/sub") + "\n");
}

TEST(Recorder, FramesNotStoredAreDroppedAndMarkedMissing) {
    ScratchFolder folder;
    const auto small = greyImage(6, 4, 0);
    const auto large = greyImage(12, 8, 1);
    testing::internal::CaptureStderr();
    const auto lines = record(folder, [&](recorder::Recorder &r) {
        // The first stored frame settles the size of the video at 6 x 4, which later frames are
        // measured against.
        r.recordMonoFrame(1.0, 6, 4, small.data(), nullptr, ColorFormat::GRAY, 30);
        // A null image is a frame without a picture, not a dropped one: the line has
        // "missingBitmap" but no "droppedFrame" line comes before it.
        r.recordMonoFrame(2.0, 6, 4, nullptr, nullptr, ColorFormat::GRAY, 30);
        // A later frame of another size is not stored.
        r.recordMonoFrame(3.0, 12, 8, large.data(), nullptr, ColorFormat::GRAY, 30);
        r.recordMonoFrame(4.0, 6, 4, small.data(), nullptr, ColorFormat::GRAY, 30);
    });
    testing::internal::GetCapturedStderr();
    // The "droppedFrame" line takes no number, while a frame whose image is missing does. The
    // numbers therefore run 0, 1, 2, 3 over four calls, although the video holds two frames.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  HEADER,
                  R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":4,"width":6}],"number":0,"time":1.0})",
                  R"({"frames":[{"cameraInd":0,"height":4,"missingBitmap":true,"width":6}],"number":1,"time":2.0})",
                  R"({"droppedFrame":true,"time":3.0})",
                  R"({"frames":[{"cameraInd":0,"height":8,"missingBitmap":true,"width":12}],"number":2,"time":3.0})",
                  R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":4,"width":6}],"number":3,"time":4.0})",
              }));
    // Only the two stored frames are in the video.
    EXPECT_EQ(util::readFile(folder.file("data.bin")).size(), 2u * 24u);
}

TEST(Recorder, StereoFrameWithOneImage) {
    ScratchFolder folder;
    const auto image = greyImage(6, 4, 0);
    const api::CameraParameters intrinsics{100, 100, 3, 2};
    const auto lines = record(folder, [&](recorder::Recorder &r) {
        // The second image and the second camera's intrinsics are null. The first image is still
        // stored, and camera 1 keeps its entry, marked missing and without "cameraParameters".
        r.recordStereoFrame(1.0, 6, 4, image.data(), nullptr, &intrinsics, nullptr, ColorFormat::GRAY, 30);
    });
    ASSERT_EQ(lines.size(), 3u);
    // Unlike a mono call with a null image, a stereo call that lacks one image also writes a
    // "droppedFrame" line, ahead of the frames line.
    EXPECT_EQ(lines[1], R"({"droppedFrame":true,"time":1.0})");
    EXPECT_EQ(lines[2], R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":100.0,)"
                        R"("principalPointX":3.0,"principalPointY":2.0},"colorFormat":"gray","height":4,"number":0,)"
                        R"("width":6},{"cameraInd":1,"height":4,"missingBitmap":true,"number":0,"width":6}],)"
                        R"("number":0,"time":1.0})");
}

TEST(Recorder, EncodedFramesWithoutAByteCountAreDropped) {
    ScratchFolder folder;
    const std::uint8_t bytes[] = {0, 0, 0, 1};
    orvanta::InputFrame frame;
    // The size of encoded data cannot be worked out from width and height, so it has to be given.
    // dataSize is left unset here, and the frame is dropped in spite of its valid pointer.
    frame.data = bytes;
    frame.width = 4;
    frame.height = 2;
    frame.colorFormat = ColorFormat::ENCODED_H264;
    const orvanta::InputFrameSet set{&frame, 1, 2.0, -1};
    testing::internal::CaptureStderr();
    const auto lines = record(folder, [&](recorder::Recorder &r) { r.recordFrameSet(set, 30); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dataSize is zero"), std::string::npos);
    EXPECT_EQ(lines, (std::vector<std::string>{HEADER, R"({"droppedFrame":true,"time":2.0})",
                                               R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":true,)"
                                               R"("width":4}],"number":0,"time":2.0})"}));
}

TEST(Recorder, ALoneImageOfAnRgbdPairIsNotCountedAsStored) {
    ScratchFolder folder;
    const auto color = greyImage(6, 4, 0);
    const auto lines = record(folder, [&](recorder::Recorder &r) {
        // The depth pointer is null. Colour and depth are stored as a pair or not at all, so the
        // colour image is marked missing too and the video file is never created.
        r.recordRGBDFrame(1.0, 6, 4, 6, 4, color.data(), nullptr, ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 30,
                          true);
    });
    ASSERT_EQ(lines.size(), 2u);
    const auto frames = nlohmann::json::parse(lines[1])["frames"];
    EXPECT_TRUE(frames[0]["missingBitmap"].get<bool>());
    EXPECT_TRUE(frames[1]["missingBitmap"].get<bool>());
    EXPECT_FALSE(util::fileExists(folder.file("data.bin")));
}

TEST(Recorder, FrameSetKeyPointsGoToDescriptorFiles) {
    ScratchFolder folder;
    const auto image = greyImage(6, 4, 0);
    tracker::FreakInputFeature feature;
    // The values wrap at 256: index 55 holds 255, index 56 holds 0 and index 63 holds 263 - 256 =
    // 7. The check of bytes[63] makes the same conversion.
    for (std::size_t i = 0; i < 64; ++i) feature.descriptor[i] = std::uint8_t(200 + i);
    feature.x = 1.5f;
    feature.y = -2.0f;
    feature.response = 0.25f;
    // The file has one byte for the scale, so just the low byte is kept: 0x1234 becomes the 0x34
    // expected at offset 77.
    feature.scale = 0x1234;
    // The list points at the feature instead of holding it, and the frame in turn points at the
    // list, so both must stay alive during the recordFrameSet() call.
    const tracker::FreakInputList list{&feature, 1};
    orvanta::InputFrame frames[2];
    for (auto &frame : frames) {
        frame.data = image.data();
        frame.width = 6;
        frame.height = 4;
    }
    frames[1].extraData = &list;
    // extraData is an untyped pointer, and this tag tells the recorder what it points to. The
    // first frame has neither, so its entry has no "descriptorPath".
    frames[1].extraDataType = tracker::FREAK_INPUT_DATA_TYPE;
    const orvanta::InputFrameSet set{frames, 2, 3.0, -1};
    const auto lines = record(folder, [&](recorder::Recorder &r) { r.recordFrameSet(set, 30); });
    ASSERT_EQ(lines.size(), 2u);
    // The folder is named after the camera index plus one, hence freak2 for camera 1, and no
    // freak1 appears for the camera without key points.
    EXPECT_EQ(lines[1], R"({"frames":[{"cameraInd":0,"height":4,"width":6},)"
                        R"({"cameraInd":1,"descriptorPath":"freak2/00000000.bin","height":4,"width":6}],)"
                        R"("number":0,"time":3.0})");
    const std::string bytes = util::readFile(folder.file("freak2/00000000.bin"));
    ASSERT_EQ(bytes.size(), 78u);
    EXPECT_EQ(std::uint8_t(bytes[63]), std::uint8_t(200 + 63));
    float x = 0, y = 0, response = 0;
    // The floats are copied out with memcpy because the buffer holds plain bytes with no promise
    // of alignment. They follow the 64 descriptor bytes at offsets 64, 68 and 72.
    std::memcpy(&x, bytes.data() + 64, 4);
    std::memcpy(&y, bytes.data() + 68, 4);
    std::memcpy(&response, bytes.data() + 72, 4);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, -2.0f);
    EXPECT_EQ(response, 0.25f);
    EXPECT_EQ(std::uint8_t(bytes[77]), 0x34);
    // A frame set gives each camera a video of its own: data.bin for the first and data2.bin for
    // the second, with one 24-byte frame in each.
    EXPECT_EQ(util::readFile(folder.file("data.bin")).size(), 24u);
    EXPECT_EQ(util::readFile(folder.file("data2.bin")).size(), 24u);
}

TEST(Recorder, AlignedAndUnalignedDepthLines) {
    const auto depth = greyImage(8, 2, 0); // 4 x 2 16-bit
    const auto image = greyImage(4, 2, 1);
    const auto colour = greyImage(24, 4, 2); // 8 x 4 RGB
    const std::vector<orvanta::MonocularFeature> features = {{7, {1.5f, 0.5f}}, {9, {3.0f, 1.0f}}};
    struct Case {
        const char *name;
        std::function<void(recorder::Recorder &)> call;
        std::string line;
    };
    // Without a depth map there is nothing missing from the video: no "missingBitmap".
    const Case cases[] = {
        {"aligned, depth and both images",
         [&](recorder::Recorder &r) {
             r.recordStereoDepthFeatures(1.0, 4, 2, features.data(), features.size(), depth.data(), ColorFormat::GRAY16,
                                         image.data(), image.data(), ColorFormat::GRAY, 0.001, 30);
         },
         R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[)"
         R"({"id":7,"point":[1.5,0.5]},{"id":9,"point":[3.0,1.0]}],"hasDepth":true,"height":2,"number":0,)"
         R"("type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"width":4},)"
         R"({"cameraInd":2,"colorFormat":"gray","height":2,"number":0,"width":4}],"number":0,"time":1.0})"},
        {"aligned, second image absent",
         [&](recorder::Recorder &r) {
             // The absent second image keeps its place as camera 2 with "missingBitmap", so the
             // camera numbering does not depend on which images arrived.
             r.recordStereoDepthFeatures(1.5, 4, 2, nullptr, 0, depth.data(), ColorFormat::GRAY16, image.data(),
                                         nullptr, ColorFormat::GRAY, 0.001, 30);
         },
         R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[],)"
         R"("hasDepth":true,"height":2,"number":0,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray",)"
         R"("height":2,"number":0,"width":4},{"cameraInd":2,"height":2,"missingBitmap":true,"number":0,"width":4}],)"
         R"("number":0,"time":1.5})"},
        {"aligned, features only",
         [&](recorder::Recorder &r) {
             // The count of 1 limits the line to the first feature, id 7, although the array holds
             // two. With no images at all, the image entries are left out instead of being marked
             // missing.
             r.recordStereoDepthFeatures(2.0, 4, 2, features.data(), 1, nullptr, ColorFormat::NONE, nullptr, nullptr,
                                         ColorFormat::NONE, 1.0, 30);
         },
         R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,"features":[)"
         R"({"id":7,"point":[1.5,0.5]}],"hasDepth":false,"height":2,"number":0,"type":"depth","width":4}],)"
         R"("number":0,"time":2.0})"},
        {"unaligned, depth and colour",
         [&](recorder::Recorder &r) {
             // The features are given next to the 8 x 4 image size, and the smaller depth map has
             // its own 4 x 2. The line keeps both sizes apart as "width" and "depthWidth".
             r.recordUnalignedStereoDepth(3.0, 8, 4, features.data(), features.size(), 4, 2, depth.data(),
                                          ColorFormat::GRAY16, 0.001, colour.data(), ColorFormat::RGB, 30);
         },
         R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,"depthScale":0.001,)"
         R"("depthWidth":4,"features":[{"id":7,"point":[1.5,0.5]},{"id":9,"point":[3.0,1.0]}],"hasDepth":true,)"
         R"("height":4,"number":0,"type":"depth","width":8},{"cameraInd":1,"colorFormat":"rgb","height":4,)"
         R"("number":0,"width":8}],"number":0,"time":3.0})"},
        {"unaligned, colour without depth map",
         [&](recorder::Recorder &r) {
             // The null depth map overrides the GRAY16 passed with it: the line says "none" and
             // "hasDepth" false, but still gives the depth size from the call.
             r.recordUnalignedStereoDepth(4.0, 8, 4, nullptr, 0, 4, 2, nullptr, ColorFormat::GRAY16, 1.0, colour.data(),
                                          ColorFormat::RGB, 30);
         },
         R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"none","depthHeight":2,"depthScale":1.0,)"
         R"("depthWidth":4,"features":[],"hasDepth":false,"height":4,"number":0,"type":"depth","width":8},)"
         R"({"cameraInd":1,"colorFormat":"rgb","height":4,"number":0,"width":8}],"number":0,"time":4.0})"},
    };
    for (const Case &c : cases) {
        // A fresh folder and recorder for each case keep the numbers at 0, so no expected line
        // depends on the cases before it.
        ScratchFolder folder;
        testing::internal::CaptureStderr();
        const auto lines = record(folder, c.call);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(lines.empty()) << c.name;
        // The frames line is the last one written, so taking the back skips the header and any
        // "droppedFrame" line before it.
        EXPECT_EQ(lines.back(), c.line) << c.name;
    }
}

TEST(Recorder, DualStereoDepthTakesTwoNumbers) {
    ScratchFolder folder;
    const auto lines = record(folder, [&](recorder::Recorder &r) {
        // No image, depth map or feature is given, and the call still writes its two lines, one
        // per stereo pair.
        r.recordDualStereoDepthFrame(1.0, 4, 2, nullptr, nullptr, 0, 0, nullptr, nullptr, ColorFormat::GRAY16, nullptr,
                                     nullptr, nullptr, nullptr, ColorFormat::NONE, 0.001, 30);
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["number"], 0);
    EXPECT_EQ(nlohmann::json::parse(lines[2])["number"], 1);
    // Each pair has room for three cameras, a depth map and two images. The second pair therefore
    // starts at index 3, even though the first line here uses fewer.
    EXPECT_EQ(nlohmann::json::parse(lines[2])["frames"][0]["cameraInd"], 3);
}

} // namespace
