// PNG-folder frames and the queued and preloaded frame inputs over them.

#include "replay/video/video_input.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>

namespace {

// Eight digits with leading zeros, counted from 0: index 3 gives 00000003.png.
std::string frameName(int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", index);
    return name;
}

// A grey frame whose every pixel tells its index.
cv::Mat indexedFrame(int index, int width = 6, int height = 4) {
    // The scalar saturates in 8 bits, so indices are told apart only up to 255. PNG is lossless,
    // so the value survives writing and reading.
    return cv::Mat(height, width, CV_8UC1, cv::Scalar(index));
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void writeFrames(const ScratchFolder &folder, const std::string &sub, int count) {
    std::filesystem::create_directories(folder.file(sub));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(cv::imwrite(folder.file(sub + "/" + frameName(i)), indexedFrame(i)));
}

VideoInput::Settings folderSettings(const std::string &path, bool readAhead) {
    VideoInput::Settings settings;
    settings.path = path;
    settings.imageFolder = true;
    settings.readAhead = readAhead;
    return settings;
}

bool sameVideoImage(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first because norm throws on matrices that do not match.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Pixel (0, 0) of each frame until the first empty one.
std::vector<int> frameIndices(VideoInput &input, int calls) {
    // Makes exactly the given number of calls and notes -1 for an empty image, going on after it.
    // This lets tests see a gap in the middle as well as the end.
    std::vector<int> indices;
    for (int i = 0; i < calls; ++i) {
        std::shared_ptr<util::Bitmap> image;
        // The same number is passed on every call, so the results show that a queued input hands
        // out frames in sequence whatever number is asked for.
        input.frame(image, 57);
        indices.push_back(image->isEmpty() ? -1 : image->getMat().at<std::uint8_t>(0, 0));
    }
    return indices;
}

// Runs both kinds of PNG with and without read-ahead and expects the same images, format and size
// in either mode.
TEST(ImageFolderInput, ColourPngsComeBackGreyAndSixteenBitPngsKeepTheirValues) {
    ScratchFolder folder;
    cv::Mat colour(4, 6, CV_8UC3);
    cv::randu(colour, 0, 255);
    cv::Mat deep(4, 6, CV_16UC1);
    // Both bytes change from pixel to pixel: 0x1234, 0x1335, 0x1436 and so on. Reduction to 8 bits
    // or swapped bytes would therefore not go unnoticed.
    for (int i = 0; i < int(deep.total()); ++i) deep.at<std::uint16_t>(i) = std::uint16_t(0x1234 + 0x0101 * i);
    std::filesystem::create_directories(folder.file("colour"));
    std::filesystem::create_directories(folder.file("deep"));
    for (int i = 0; i < 5; ++i) {
        // Adding i makes each file different, so a frame out of order is caught. Channels saturate
        // at 255, and the expected image repeats the same sum, so it saturates in the same places.
        ASSERT_TRUE(cv::imwrite(folder.file("colour/" + frameName(i)), colour + cv::Scalar::all(i)));
        ASSERT_TRUE(cv::imwrite(folder.file("deep/" + frameName(i)), deep + cv::Scalar(i)));
    }
    struct Case {
        const char *sub;
        int colorFormat;
        std::function<cv::Mat(int)> expected;
    };
    const std::vector<Case> cases = {
        {"colour", 1,
         [&](int i) {
             cv::Mat grey;
             cv::cvtColor(colour + cv::Scalar::all(i), grey, cv::COLOR_BGR2GRAY);
             return grey;
         }},
        {"deep", 7, [&](int i) { return cv::Mat(deep + cv::Scalar(i)); }},
    };
    for (const Case &c : cases) {
        for (bool readAhead : {false, true}) {
            SCOPED_TRACE(std::string(c.sub) + (readAhead ? " ahead" : ""));
            auto input = VideoInput::build(folderSettings(folder.file(c.sub), readAhead));
            int format = 0;
            // The format can be asked for before the first frame is taken. A folder of images has
            // no frame rate to report, so fps returns false.
            EXPECT_TRUE(input->colorFormat(format));
            EXPECT_EQ(format, c.colorFormat);
            double fps = 0;
            EXPECT_FALSE(input->fps(fps));
            for (int i = 0; i < 5; ++i) {
                std::shared_ptr<util::Bitmap> image;
                input->frame(image, i);
                EXPECT_TRUE(sameVideoImage(image->getMat(), c.expected(i))) << i;
            }
            int width = 0, height = 0;
            input->resolution(width, height);
            EXPECT_EQ(width, 6);
            EXPECT_EQ(height, 4);
            // Asking beyond the last file gives an empty image of width 0, and does so again on a
            // second call.
            for (int i = 0; i < 2; ++i) {
                std::shared_ptr<util::Bitmap> image;
                input->frame(image, 5 + i);
                EXPECT_TRUE(image->isEmpty());
                EXPECT_EQ(image->getWidth(), 0);
            }
        }
    }
}

TEST(ImageFolderInput, GreyPngsKeepTheirValuesAmongColourOnes) {
    // Grey files decode on their own road; a colour file among them still
    // comes back as its grey.
    ScratchFolder folder;
    std::filesystem::create_directories(folder.file("mixed"));
    std::vector<cv::Mat> expected;
    for (int i = 0; i < 6; ++i) {
        // Frames 2 and 5 are colour, the others grey, so the kind changes in both directions
        // within one folder.
        cv::Mat frame(40, 64, i % 3 == 2 ? CV_8UC3 : CV_8UC1);
        cv::randu(frame, 0, 256);
        ASSERT_TRUE(cv::imwrite(folder.file("mixed/" + frameName(i)), frame));
        // The file is already written in colour; only the expected copy is turned to grey.
        if (frame.channels() == 3) cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
        expected.push_back(frame);
    }
    for (bool readAhead : {false, true}) {
        auto input = VideoInput::build(folderSettings(folder.file("mixed"), readAhead));
        for (int i = 0; i < 6; ++i) {
            std::shared_ptr<util::Bitmap> image;
            input->frame(image, i);
            EXPECT_TRUE(sameVideoImage(image->getMat(), expected[std::size_t(i)])) << i << " " << readAhead;
        }
    }
}

TEST(QueuedVideoInput, FramesComeInFileOrderAndRestartBeginsAgain) {
    ScratchFolder folder;
    writeFrames(folder, "frames1", 3);
    for (bool readAhead : {false, true}) {
        auto input = VideoInput::build(folderSettings(folder.file("frames1"), readAhead));
        // Three files and five calls: the two calls past the end give empty images and leave the
        // input in a state from which restart can begin at frame 0 again.
        EXPECT_EQ(frameIndices(*input, 5), (std::vector<int>{0, 1, 2, -1, -1})) << readAhead;
        input->restart();
        EXPECT_EQ(frameIndices(*input, 2), (std::vector<int>{0, 1})) << readAhead;
    }
}

// Without read-ahead the first call decodes the frame it returns and the
// next one; each later call decodes one more.
TEST(QueuedVideoInput, WithoutReadAheadOneFrameIsDecodedAhead) {
    ScratchFolder folder;
    writeFrames(folder, "frames1", 4);
    auto input = VideoInput::build(folderSettings(folder.file("frames1"), false));
    // This one call has also decoded frame 1, so deleting its file afterwards does no harm. Frame
    // 2 is decoded only during the second call, finds its file gone and comes out as -1.
    EXPECT_EQ(frameIndices(*input, 1), (std::vector<int>{0}));
    std::filesystem::remove(folder.file("frames1/" + frameName(1)));
    std::filesystem::remove(folder.file("frames1/" + frameName(2)));
    EXPECT_EQ(frameIndices(*input, 2), (std::vector<int>{1, -1}));
}

TEST(QueuedVideoInput, ResizeTargetAppliesToEveryFrame) {
    ScratchFolder folder;
    cv::Mat deep(4, 6, CV_16UC1);
    for (int i = 0; i < int(deep.total()); ++i) deep.at<std::uint16_t>(i) = std::uint16_t(1000 + 37 * i);
    std::filesystem::create_directories(folder.file("deep"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(cv::imwrite(folder.file("deep/" + frameName(i)), deep));
    writeFrames(folder, "grey", 2);
    for (const char *sub : {"deep", "grey"}) {
        auto input = VideoInput::build(folderSettings(folder.file(sub), true));
        // Set after build and before the first call, and even the first image must have the new
        // size in read-ahead mode. The change from 6 x 4 to 9 x 7 is no whole factor on either
        // axis.
        input->setResize(9, 7);
        for (int i = 0; i < 2; ++i) {
            std::shared_ptr<util::Bitmap> image;
            input->frame(image, i);
            ASSERT_EQ(image->getWidth(), 9);
            ASSERT_EQ(image->getHeight(), 7);
        }
    }
    // Nearest-neighbour sampling of depth: no value that was not there.
    auto input = VideoInput::build(folderSettings(folder.file("deep"), false));
    input->setResize(9, 7);
    std::shared_ptr<util::Bitmap> image;
    input->frame(image, 0);
    const cv::Mat &resized = image->getMat();
    // The source holds only values of the form 1000 + 37 * i. A blend halfway between 1000 and
    // 1037 would give 1018, with remainder 18, and fail.
    for (int i = 0; i < int(resized.total()); ++i) {
        const int value = resized.at<std::uint16_t>(i);
        EXPECT_EQ((value - 1000) % 37, 0) << value;
    }
}

// The folder has a single file, so nearly all the images kept here are empty, yet they still take
// a place in the pool. One frame is decoded ahead, so n calls need n + 1 bitmaps.
TEST(QueuedVideoInput, AConsumerKeepingEveryFrameExhaustsThePool) {
    ScratchFolder folder;
    writeFrames(folder, "frames1", 1);
    auto input = VideoInput::build(folderSettings(folder.file("frames1"), false));
    std::vector<std::shared_ptr<util::Bitmap>> kept;
    std::string error = "<no exception>";
    // The bound of 150 ends the loop if the pool never runs out; normally the first error does.
    for (int i = 0; i < 150 && error == "<no exception>"; ++i) {
        error = errorOf([&] {
            // The slot is added before the call that may throw, so the failed call is counted in
            // the size checked below.
            kept.emplace_back();
            input->frame(kept.back(), i);
        });
    }
    EXPECT_EQ(error, "Orvanta error: Allocator `videoInput` reached max capacity: 100.");
    EXPECT_EQ(kept.size(), 100u); // 99 calls succeed; the 100th needs a 101st bitmap
}

TEST(PreloadedVideoInput, HoldsFramesUpToTheLimit) {
    ScratchFolder folder;
    writeFrames(folder, "frames1", 15);
    struct Case {
        int limit;
        int held;
    };
    // A limit of 10 holds 11 frames, one more than the number says. Zero and negative limits hold
    // the whole folder, as does a limit above the 15 files.
    for (const Case c : {Case{10, 11}, Case{0, 15}, Case{-3, 15}, Case{40, 15}}) {
        SCOPED_TRACE(c.limit);
        VideoInput::Settings settings = folderSettings(folder.file("frames1"), true);
        settings.preload = true;
        settings.preloadLimit = c.limit;
        auto input = VideoInput::build(settings);
        input->preload();
        // Unlike the queued inputs, a preloaded one picks the frame by its number, so the last,
        // the first and a middle frame can be taken in that order.
        for (int i : {c.held - 1, 0, 3}) {
            std::shared_ptr<util::Bitmap> image;
            input->frame(image, i);
            EXPECT_EQ(image->getMat().at<std::uint8_t>(0, 0), i);
        }
        std::shared_ptr<util::Bitmap> image;
        // With limit 10 this asks for frame 11, whose file exists but was not loaded. The
        // preloaded input raises an error where a queued one would return an empty image, and a
        // negative number gets an error of its own.
        EXPECT_EQ(errorOf([&] { input->frame(image, c.held); }),
                  "Orvanta error: Frame " + std::to_string(c.held) + " missing from preloaded video input");
        EXPECT_EQ(errorOf([&] { input->frame(image, -1); }), "Orvanta error: x:174");
        int width = 0, height = 0, format = 0;
        input->resolution(width, height);
        EXPECT_EQ(width, 6);
        EXPECT_TRUE(input->colorFormat(format));
        EXPECT_EQ(format, 1);
    }
}

TEST(VideoInput, SourcesThatCannotBeOpened) {
    ScratchFolder folder;
    // The folder is never created, and the message names the first frame file expected in it.
    VideoInput::Settings noFolder = folderSettings(folder.file("frames1"), true);
    VideoInput::Settings noFfmpeg;
    // No such file is written either, but with ffmpeg disabled the error is about the kind of
    // source and not about the missing file.
    noFfmpeg.path = folder.file("data.mkv");
    noFfmpeg.ffmpegEnabled = false;
    EXPECT_EQ(errorOf([&] { VideoInput::build(noFolder); }),
              "Orvanta error: No such file " + folder.file("frames1/00000000.png"));
    EXPECT_EQ(errorOf([&] { VideoInput::build(noFfmpeg); }),
              "Orvanta error: Only ImageReader is supported in this build.");
    // With its only frame unreadable, the source cannot be opened: the warning names the file, and
    // the exception that follows names the folder.
    folder.write("frames2/00000000.png", "not a png");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { VideoInput::build(folderSettings(folder.file("frames2"), false)); }),
              "Orvanta error: Could not open video: " + folder.file("frames2"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Frame file " + folder.file("frames2/00000000.png") +
                  " is not a valid PNG (PNG file is smaller than a PNG header); "
                  "frame skipped.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a library keeps standard output to its caller";
}

// A frame file missing or broken between others gives no frame, said with its
// name, and the frames after it keep their places; the end of the files is
// no error here.
TEST(ImageFolderInput, AMissingOrBrokenFrameFileIsSkippedWithItsName) {
    for (const bool readAhead : {false, true}) {
        ScratchFolder folder;
        writeFrames(folder, "frames1", 5);
        std::filesystem::remove(folder.file("frames1/" + frameName(2)));
        folder.write("frames1/" + frameName(3), "not a png");
        auto input = VideoInput::build(folderSettings(folder.file("frames1"), readAhead));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Frames 2 and 3 give empty images and frame 4 still comes fifth, so an empty image alone
        // does not mean the end. The caller can tell the two apart only by the warnings, which the
        // last call does not produce.
        EXPECT_EQ(frameIndices(*input, 6), (std::vector<int>{0, 1, -1, -1, 4, -1}));
        input.reset(); // waits for the decodes still running
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Orvanta WARN: Frame file " + folder.file("frames1/" + frameName(2)) +
                      " is missing; frame skipped.\nOrvanta WARN: Frame file " +
                      folder.file("frames1/" + frameName(3)) +
                      " is not a valid PNG (PNG file is smaller than a PNG header); frame skipped.\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A decode that fails hard reports its error; the frame comes out empty.
TEST(QueuedVideoInput, PngsOfAnotherBitDepthAreRefused) {
    const std::string folder = std::string(ORVANTA_TEST_DATA_DIR) + "/replay/grey4bit";
    // Building succeeds in both modes; the bit depth is refused when the frame is taken. Without
    // read-ahead the exception reaches the caller of frame, while with read-ahead the error goes
    // to standard error and the caller gets an empty image.
    auto inline_ = VideoInput::build(folderSettings(folder, false));
    std::shared_ptr<util::Bitmap> image;
    EXPECT_EQ(errorOf([&] { inline_->frame(image, 0); }), "Orvanta error: x:284");
    auto ahead = VideoInput::build(folderSettings(folder, true));
    testing::internal::CaptureStderr();
    ahead->frame(image, 0);
    EXPECT_TRUE(image->isEmpty());
    ahead.reset(); // waits for the decodes still running
    EXPECT_NE(testing::internal::GetCapturedStderr().find("x:284"), std::string::npos);
}

} // namespace
