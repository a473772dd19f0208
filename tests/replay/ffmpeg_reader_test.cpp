// Videos and raw streams decoded through the ffmpeg child process.

#include "replay/video/ffmpeg_probe.h"
#include "replay/video/video_input.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using testing::HasSubstr;

// Frames of 8 x 6 pixels: bytes counting up from the frame index.
std::string rawFrames(int count, int bytesPerPixel, std::size_t extraBytes = 0) {
    std::string bytes;
    for (int f = 0; f < count; ++f) {
        // Each frame starts 7 higher than the one before: frame 0 at 0, frame 1 at 7. A frame read
        // twice, skipped or taken from a wrong offset therefore differs from the expected one.
        for (int i = 0; i < 8 * 6 * bytesPerPixel; ++i) bytes.push_back(char((f * 7 + i) & 0xff));
    }
    return bytes + std::string(extraBytes, '\0');
}

// Builds the same bytes as rawFrames for frame f. It fills the matrix byte by byte, whatever the
// element type, which works because a newly allocated cv::Mat has no gaps between its rows.
cv::Mat expectedFrame(int f, int type) {
    cv::Mat frame(6, 8, type);
    for (std::size_t i = 0; i < frame.total() * frame.elemSize(); ++i)
        frame.data[i] = std::uint8_t((f * 7 + int(i)) & 0xff);
    return frame;
}

// Asks for frames 0, 1, 2 and so on until an empty image marks the end. The size limit stops a
// reader that never ends: it returns after 101 frames, and the caller's count check then fails.
std::vector<cv::Mat> readAllFrames(VideoInput &input) {
    std::vector<cv::Mat> frames;
    while (true) {
        std::shared_ptr<util::Bitmap> image;
        input.frame(image, int(frames.size()));
        if (image->isEmpty() || frames.size() > 100) return frames;
        // The clone gives each kept frame its own pixels, whatever the reader later does with its
        // bitmap.
        frames.push_back(image->getMat().clone());
    }
}

// Size and type are compared first because cv::norm throws on matrices that do not match. A
// maximum norm of 0 means that no element differs.
bool sameImage(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FfprobeAnswers, FrameRateResolutionAndPixelFormat) {
    struct RateCase {
        const char *text;
        double rate;
        bool warns;
    };
    // A rate has to be a fraction: "30000/1001" gives about 29.97, while a bare "25" is refused.
    // "0/0" would divide to NaN, so it gives 0 with a warning, as does empty text.
    for (const RateCase &c : {RateCase{"30000/1001\n", 30000.0 / 1001.0, false}, RateCase{"30/1\n", 30, false},
                              RateCase{"0/0\n", 0, true}, RateCase{"25\n", 0, true}, RateCase{"", 0, true}}) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const double rate = replay::parseFrameRate(c.text);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rate, c.rate);
        EXPECT_TRUE(std::isfinite(rate));
        // rfind from position 0 tests for a prefix, so the text quoted after the colon is not
        // compared.
        EXPECT_EQ(warning.rfind("Orvanta WARN: Failed to extract fps information from video. fpsText: ", 0) == 0,
                  c.warns);
    }
    int width = 0, height = 0;
    EXPECT_TRUE(replay::parseResolution("640x400\n", width, height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 400);
    // One capture covers the calls down to the comparison, so it also proves that the successful
    // parse in between prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(replay::parseResolution("N/A", width, height));
    std::string format;
    EXPECT_TRUE(replay::parsePixelFormat("yuv420p\n", format));
    EXPECT_EQ(format, "yuv420p");
    // White space alone counts as no answer.
    EXPECT_FALSE(replay::parsePixelFormat(" \n", format));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Failed to extract resolution information from video. resolutionText: N/A\n"
              "Orvanta WARN: Failed to extract pixel format information from video.\n");
}

TEST(FfmpegArguments, PathsThatCouldReadAsOptionsOrProtocolsBecomeFilePaths) {
    // A leading "-" would read as an option, and a colon before the first slash as a protocol, so
    // these paths get "./" in front. In "rec/a:b.mkv" the colon comes after a slash, so the path
    // stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/rec/data.mkv", "/rec/data.mkv"},   {"rec/data.mkv", "rec/data.mkv"},
        {"-rec/data.mkv", "./-rec/data.mkv"}, {"http:x/data.mkv", "./http:x/data.mkv"},
        {"rec/a:b.mkv", "rec/a:b.mkv"},
    };
    for (const auto &[path, argument] : cases) EXPECT_EQ(replay::fileArgument(path), argument) << path;
}

// A raw stream, its side file, and a folder name that a shell would mangle.
TEST(FFMpegReader, RawStreamsReadBackExactly) {
    ScratchFolder folder;
    const std::string sub = "with \"quote\" $HOME and space";
    struct Case {
        const char *name;
        std::string sideFile;
        int bytesPerPixel;
        int type;
        int colorFormat;
        double fps;
    };
    // The first case takes its size, rate and format from the side file. The second has none, so
    // the size comes from the settings and the rest from defaults: 8-bit grey at 30 frames per
    // second.
    const std::vector<Case> cases = {
        {"gray16le side file", R"({"width":8,"height":6,"fps":25,"pixelFormat":"gray16le"})", 2, CV_16UC1, 7, 25},
        {"no side file, calibrated size", "", 1, CV_8UC1, 1, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two whole frames and half of a third, which is dropped.
        const std::string path = folder.write(
            sub + "/data.bin", rawFrames(3, c.bytesPerPixel, 0).substr(0, 8 * 6 * c.bytesPerPixel * 5 / 2));
        // Both cases write to the same path, so a side file left by the first would describe the
        // second one's stream as well.
        std::filesystem::remove(path + ".json");
        if (!c.sideFile.empty()) folder.write(sub + "/data.bin.json", c.sideFile);
        VideoInput::Settings settings;
        settings.path = path;
        // Colour is asked for, yet both grey sources are expected to stay grey.
        settings.color = true;
        settings.imageWidth = 8;
        settings.imageHeight = 6;
        auto input = VideoInput::build(settings);
        int format = 0;
        double fps = 0;
        EXPECT_TRUE(input->colorFormat(format));
        EXPECT_EQ(format, c.colorFormat);
        EXPECT_TRUE(input->fps(fps));
        EXPECT_EQ(fps, c.fps);
        const auto frames = readAllFrames(*input);
        // The file is cut to 120 bytes for 8-bit and 240 for 16-bit pixels, which is 2.5 frames of
        // 48 or 96 bytes.
        ASSERT_EQ(frames.size(), 2u);
        for (int f = 0; f < 2; ++f) EXPECT_TRUE(sameImage(frames[std::size_t(f)], expectedFrame(f, c.type))) << f;
    }
}

TEST(FFMpegReader, TheVideoFilterIsOneArgument) {
    ScratchFolder folder;
    const std::string path = folder.write("data.bin", rawFrames(2, 1));
    folder.write("data.bin.json", R"({"width":8,"height":6,"fps":30,"pixelFormat":"gray"})");
    VideoInput::Settings settings;
    settings.path = path;
    // The filter text has a comma and a space. It has to reach ffmpeg as one piece; split at the
    // space, "hflip" would be taken as a separate argument.
    settings.videoFilter = "negate, hflip";
    // The reader is a temporary that lives until the end of this statement, long enough for all
    // frames to be read and cloned.
    const auto frames = readAllFrames(*VideoInput::build(settings));
    ASSERT_EQ(frames.size(), 2u);
    cv::Mat expected;
    // Negating turns each byte v into 255 - v, and flip code 1 mirrors left to right. Using frame
    // 1 also shows that the filter applies beyond the first frame.
    cv::flip(cv::Scalar::all(255) - expectedFrame(1, CV_8UC1), expected, 1);
    EXPECT_TRUE(sameImage(frames[1], expected));
}

TEST(FFMpegReader, RawStreamErrors) {
    ScratchFolder folder;
    const std::string path = folder.write("data.bin", rawFrames(1, 1));
    folder.write("data.bin.json", R"({"width":8,"height":6,"pixelFormat":"gray"})");
    VideoInput::Settings settings;
    settings.path = path;
    // The side file lacks "fps". Building the input fails at once, and the message names the side
    // file, not the stream.
    EXPECT_EQ(errorOf([&] { VideoInput::build(settings); }), "Orvanta error: " + path + ".json: Missing field `fps`.");
    // This overwrites the side file: the fields are now complete, but the width is text.
    folder.write("data.bin.json", R"({"width":"8","height":6,"fps":30,"pixelFormat":"gray"})");
    EXPECT_EQ(errorOf([&] { VideoInput::build(settings); }),
              "Orvanta error: " + path + ".json: [json.exception.type_error.302] type must be number, but is string");
    // With no side file and no size in the settings, nothing gives the frame size of a headerless
    // stream.
    std::filesystem::remove(path + ".json");
    EXPECT_EQ(errorOf([&] { VideoInput::build(settings); }),
              "Orvanta error: Could not determine video dimensions for `" + path +
                  "`. Add `imageWidth` and `imageHeight` fields to calibration.json.");
}

TEST(FfmpegArguments, PixelFormatOfTheFramesRead) {
    struct Case {
        const char *source;
        bool color;
        const char *read;
    };
    // The colour flag matters for the sources that have colour: rgb24 with it, gray without. The
    // 16-bit grey and rgb32 sources are read in their own format even when colour is off, and
    // bgr24 is reordered to rgb24.
    const std::vector<Case> cases = {
        {"yuv420p", true, "rgb24"},      {"yuv420p", false, "gray"}, {"gray16le", true, "gray16le"},
        {"gray16le", false, "gray16le"}, {"rgb32", false, "rgb32"},  {"gray", true, "gray"},
        {"rgb24", false, "gray"},        {"bgr24", true, "rgb24"},
    };
    for (const Case &c : cases) EXPECT_EQ(replay::outputPixelFormat(c.source, c.color), c.read) << c.source << c.color;
}

// A colour video (yuv420p FFV1) read as RGB; ffprobe gives its rate
// and size.
TEST(FFMpegReader, ColourVideoAsRgb) {
    VideoInput::Settings settings;
    settings.path = std::string(ORVANTA_TEST_DATA_DIR) + "/replay/colour_yuv420p.mkv";
    settings.color = true;
    auto input = VideoInput::build(settings);
    int width = 0, height = 0, format = 0;
    double fps = 0;
    input->resolution(width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    EXPECT_TRUE(input->fps(fps));
    EXPECT_EQ(fps, 15);
    EXPECT_TRUE(input->colorFormat(format));
    EXPECT_EQ(format, 2);
    const auto frames = readAllFrames(*input);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type(), CV_8UC3);
    // Red first: the pattern's red square at (4, 2), its blue one at (12, 2).
    const auto red = frames[0].at<cv::Vec3b>(2, 4);
    // at() takes the row before the column, so (2, 12) is the pixel at x 12, y 2.
    const auto blue = frames[0].at<cv::Vec3b>(2, 12);
    // The limits are loose because converting from yuv420p, which stores colour at half
    // resolution, does not give back exact values of 255 and 0.
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 50);
    EXPECT_LT(blue[0], 50);
    EXPECT_GT(blue[2], 200);
}

TEST(FFMpegReader, AVideoThatCannotBeProbedIsNotOpened) {
    ScratchFolder folder;
    VideoInput::Settings settings;
    settings.path = folder.write("data.mp4", "not a video");
    // The failed probe only warns; the error is thrown by build() afterwards, so the test checks
    // both.
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { VideoInput::build(settings); }), "Orvanta error: Could not open video: " + settings.path);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to extract resolution information"));
}

} // namespace

namespace {

// PATH set to an empty folder for the scope of the object.
class NoProgramsOnPath {
public:
    // The old value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv.
    explicit NoProgramsOnPath(const std::string &emptyFolder) : saved(std::getenv("PATH")) {
        setenv("PATH", emptyFolder.c_str(), 1);
    }
    // Restoring PATH matters beyond this test: later tests in the same process need to find ffmpeg
    // again.
    ~NoProgramsOnPath() { setenv("PATH", saved.c_str(), 1); }

private:
    std::string saved;
};

TEST(FFMpegReader, MissingProgramsAreNamed) {
    ScratchFolder folder;
    VideoInput::Settings raw;
    raw.path = folder.write("data.bin", rawFrames(1, 1));
    raw.imageWidth = 8;
    raw.imageHeight = 6;
    VideoInput::Settings video;
    video.path = folder.write("data.mkv", "x");
    std::filesystem::create_directories(folder.file("empty"));
    // Declared after the scratch folder, so it is destroyed first and PATH is restored before the
    // folder goes.
    NoProgramsOnPath noPrograms(folder.file("empty"));
    // The two kinds of input report the missing program in different words: a raw stream whose
    // size is already known, and a video file that has to be probed.
    EXPECT_EQ(errorOf([&] { VideoInput::build(raw); }),
              "Orvanta error: This video input requires `ffmpeg` to be installed.");
    EXPECT_EQ(errorOf([&] { VideoInput::build(video); }), "Orvanta error: `ffmpeg` must be installed.");
}

} // namespace
