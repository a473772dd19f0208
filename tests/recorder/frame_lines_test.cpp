// Frames lines and FREAK descriptor files, byte for byte.

#include "recorder/color_format.h"
#include "recorder/frame_lines.h"
#include "support/scratch_folder.h"
#include "util/io/file_util.h"

#include <gtest/gtest.h>

namespace {

using recorder::FrameLines;

const std::vector<orvanta::MonocularFeature> TWO_FEATURES = {{7, {1.5f, 2.0f}}, {9, {0.1f, 3.0f}}};

TEST(FrameLines, FeaturesOnlyLineAtTheStart) {
    // The folder is where descriptor files go, as the descriptor test below shows. This line has
    // no descriptors, so a placeholder name will do.
    FrameLines lines("unused", nullptr);
    // Format 0 means that no image was recorded: the entry gets "missingBitmap" and no
    // "colorFormat". Keys come out in alphabetical order, which these exact comparisons depend on.
    EXPECT_EQ(lines.mono(1.0, 640, 400, std::nullopt, 0, &TWO_FEATURES),
              R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.5,2.0]},)"
              R"({"id":9,"point":[0.10000000149011612,3.0]}],"height":400,"missingBitmap":true,"width":640}],)"
              R"("number":0,"time":1.0})");
}

TEST(FrameLines, EntriesCarryNothingOfEarlierLines) {
    FrameLines lines("unused", nullptr);
    const api::CameraParameters intrinsics{300.0, 310.0, 320.0, 200.0};
    // Both sides are cut to 150 characters, which end right after the "colorFormat" key. The call
    // fills the entry with a size, intrinsics, a format and features, so leftovers would show in
    // the next two lines.
    EXPECT_EQ(lines.mono(1.0, 640, 400, intrinsics, 1, &TWO_FEATURES).substr(0, 150),
              std::string(R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":300.0,"focalLengthY":310.0,)"
                          R"("principalPointX":320.0,"principalPointY":200.0},"colorFormat":"gray","features":[)")
                  .substr(0, 150));
    // No size, no intrinsics, no features, not recorded: none of the first
    // line's values may appear again.
    EXPECT_EQ(lines.mono(2.0, 0, 0, api::CameraParameters{}, 0, nullptr),
              R"({"frames":[{"cameraInd":0,"missingBitmap":true}],"number":1,"time":2.0})");
    EXPECT_EQ(lines.mono(3.0, 640, 400, std::nullopt, 3, nullptr),
              R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":400,"width":640}],"number":2,"time":3.0})");
}

TEST(FrameLines, StereoFramesNumberEachCameraAndMarkTheMissingOne) {
    FrameLines lines("unused", nullptr);
    // The result is not looked at. The call moves the line number and both cameras' numbers from 0
    // to 1, so the next line shows that a camera's number goes on even when its image is missing.
    lines.stereoFrame(1.0, 4, 2, {}, 1, {true, true});
    EXPECT_EQ(lines.stereoFrame(2.0, 4, 2, {}, 1, {true, false}),
              R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":1,"width":4},)"
              R"({"cameraInd":1,"height":2,"missingBitmap":true,"number":1,"width":4}],"number":1,"time":2.0})");
}

TEST(FrameLines, StereoFeaturesTakeEachCamerasCoordinates) {
    FrameLines lines("unused", nullptr);
    // A feature holds an id, a point in the first image and a point in the second, so id 3 appears
    // twice: at x = 1.0 for camera 0 and at x = 0.5 for camera 1.
    EXPECT_EQ(lines.stereoFeatures(1.0, 4, 2, {{3, {1.0f, 2.0f}, {0.5f, 2.0f}}}),
              R"({"frames":[{"cameraInd":0,"features":[{"id":3,"point":[1.0,2.0]}],"height":2,"missingBitmap":true,)"
              R"("width":4},{"cameraInd":1,"features":[{"id":3,"point":[0.5,2.0]}],"height":2,)"
              R"("missingBitmap":true,"width":4}],"number":0,"time":1.0})");
}

TEST(FrameLines, StereoDepthWithoutDepthMapOrImages) {
    FrameLines lines("unused", nullptr);
    recorder::DepthLine line;
    line.time = 1.0;
    line.width = 4;
    line.height = 2;
    // The format counts only together with a depth map: while hasDepthMap is false the line says
    // "none" instead of "gray16".
    line.depthFormat = 7;
    EXPECT_EQ(lines.depth(line),
              R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,"features":[],)"
              R"("hasDepth":false,"height":2,"number":0,"type":"depth","width":4}],"number":0,"time":1.0})");
    line.hasDepthMap = true;
    line.imageFormat = 1;
    // The flags stand for the depth map, the first image and the second image. The image entries
    // start at number 0 while the depth entry is already at 1, because the first line had no
    // images.
    line.recorded = {true, true, false};
    line.depthScale = 0.001;
    EXPECT_EQ(lines.depth(line),
              R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[],)"
              R"("hasDepth":true,"height":2,"number":1,"type":"depth","width":4},)"
              R"({"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"width":4},)"
              R"({"cameraInd":2,"height":2,"missingBitmap":true,"number":0,"width":4}],"number":1,"time":1.0})");
}

TEST(FrameLines, UnalignedDepthAndRgbd) {
    FrameLines lines("unused", nullptr);
    recorder::DepthLine unaligned;
    unaligned.time = 1.0;
    unaligned.width = 8;
    unaligned.height = 4;
    unaligned.aligned = false;
    unaligned.depthWidth = 4;
    unaligned.depthHeight = 2;
    unaligned.hasDepthMap = true;
    unaligned.depthFormat = 7;
    unaligned.imageFormat = 2;
    unaligned.imageCount = 1;
    // An unrecorded depth map keeps "hasDepth" true and its format; "missingBitmap" alone says
    // that its pixels are not in the video. With imageCount at 1 the third flag has no entry to
    // apply to.
    unaligned.recorded = {false, true, false};
    EXPECT_EQ(lines.depth(unaligned),
              R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,"depthScale":1.0,)"
              R"("depthWidth":4,"features":[],"hasDepth":true,"height":4,"missingBitmap":true,"number":0,)"
              R"("type":"depth","width":8},{"cameraInd":1,"colorFormat":"rgb","height":4,"number":0,"width":8}],)"
              R"("number":0,"time":1.0})");
    recorder::RgbdLine rgbd;
    rgbd.time = 2.0;
    rgbd.width = 8;
    rgbd.height = 4;
    rgbd.depthWidth = 4;
    rgbd.depthHeight = 2;
    rgbd.colorFormat = 6;
    rgbd.depthFormat = 7;
    rgbd.depthScale = 0.001;
    rgbd.aligned = false;
    // Here colour is camera 0 and depth is camera 1, each with its own size. The depth entry gets
    // number 1, going on from the unaligned depth line above.
    EXPECT_EQ(lines.rgbd(rgbd),
              R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":4,"type":"depth","width":8},)"
              R"({"aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"features":[],)"
              R"("hasDepth":true,"height":2,"number":1,"type":"depth","width":4}],"number":1,"time":2.0})");
}

TEST(FrameLines, FrameSetsWriteMissingFlagsOnlyWhenACameraIsMissing) {
    FrameLines lines("unused", nullptr);
    std::vector<recorder::FrameSetCamera> cameras(2);
    for (auto &camera : cameras) {
        camera.width = 4;
        camera.height = 2;
    }
    cameras[1].isDepth = true;
    cameras[1].depthScale = 0.5f;
    cameras[0].exposureTime = 0.01f;
    EXPECT_EQ(lines.frameSet(1.0, cameras),
              R"({"frames":[{"cameraInd":0,"exposureTimeSeconds":0.009999999776482582,"height":2,"width":4},)"
              R"({"cameraInd":1,"depthScale":0.5,"hasDepth":true,"height":2,"width":4}],"number":0,"time":1.0})");
    // One missing camera puts the flag on both entries, so camera 0 now carries an explicit false.
    // Its exposure time of zero, set next, leaves that key out.
    cameras[1].missing = true;
    cameras[0].exposureTime = 0;
    cameras[0].features = TWO_FEATURES;
    EXPECT_EQ(lines.frameSet(2.0, cameras),
              R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.5,2.0]},)"
              R"({"id":9,"point":[0.10000000149011612,3.0]}],"height":2,"missingBitmap":false,"width":4},)"
              R"({"cameraInd":1,"depthScale":0.5,"hasDepth":true,"height":2,"missingBitmap":true,"width":4}],)"
              R"("number":1,"time":2.0})");
}

TEST(FrameLines, DescriptorFilesHold78BytesPerKeyPointAndTheLayoutRecord) {
    ScratchFolder folder;
    FrameLines lines(folder.str(), nullptr);
    std::vector<recorder::FrameSetCamera> cameras(1);
    cameras[0].width = 4;
    cameras[0].height = 2;
    lines.frameSet(0.5, cameras); // number 0, no descriptors
    recorder::FreakRecord record{};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(i);
    cameras[0].descriptors = {record, record};
    // The folder number is the camera index plus one, and the file name is the line number in
    // eight digits: 1 here, because the call without descriptors took 0.
    EXPECT_EQ(lines.frameSet(1.0, cameras),
              R"({"frames":[{"cameraInd":0,"descriptorPath":"freak1/00000001.bin","height":2,"width":4}],)"
              R"("number":1,"time":1.0})");
    const std::string bytes = util::readFile(folder.file("freak1/00000001.bin"));
    ASSERT_EQ(bytes.size(), 2 * recorder::FREAK_RECORD_BYTES);
    // Skipping 78 bytes compares the second record, so a gap or a length prefix between records
    // would fail here. The layout adds up to the same size: 64 bytes, three 4-byte floats and two
    // single bytes.
    EXPECT_EQ(bytes.substr(78), std::string(reinterpret_cast<const char *>(record.data()), record.size()));
    EXPECT_EQ(util::readFile(folder.file("info.json")),
              "{\"data\":[{\"binary layout\":\"64BfffBB\",\"name\":\"freak1/\"}]}\n");
}

TEST(ColorFormatNames, BothDirections) {
    struct Case {
        std::int32_t value;
        const char *name;
        const char *jsonl;
    };
    for (const Case &c :
         {Case{0, "none", "none"}, Case{1, "gray", "gray"}, Case{2, "rgb", "rgb"}, Case{3, "rgba", "rgb"},
          Case{4, "rgba", "rgba"}, Case{7, "gray16", "gray16"}, Case{9, "encoded_h264", "encoded_h264"}}) {
        EXPECT_EQ(recorder::colorFormatName(c.value), c.name);
        EXPECT_EQ(recorder::jsonlColorFormatName(c.value), c.jsonl);
    }
    // Values without a name of their own fall back to "rgb" in the JSONL form, while
    // colorFormatName() throws for them, as the checks for 5 show.
    EXPECT_EQ(recorder::jsonlColorFormatName(5), "rgb");
    EXPECT_EQ(recorder::jsonlColorFormatName(10), "rgb");
    EXPECT_THROW(recorder::colorFormatName(5), std::runtime_error);
    EXPECT_THROW(recorder::colorFormatName(8), std::runtime_error);
    // The lookup by name is not the inverse of colorFormatName(): "rgba" gives 2, whose own name
    // is "rgb", and "encoded_h264" has a name but cannot be looked up.
    EXPECT_EQ(recorder::colorFormatFromName("rgba"), 2);
    EXPECT_EQ(recorder::colorFormatFromName("gray16"), 7);
    EXPECT_THROW(recorder::colorFormatFromName("encoded_h264"), std::runtime_error);
}

} // namespace
