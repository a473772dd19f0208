/*
 * Saves small OpenCV images with reconstruction::saveImage and decodes them again with lodepng, so
 * the tests compare pixels and not encoded bytes. Colour images must change from blue, green, red
 * order to the red, green, blue order of PNG, while grey ones of 8 and 16 bits keep their values.
 * The last test covers two errors, an unsupported pixel type and a path that cannot be written.
 */
#include "scratch_folder.h"

#include "reconstruction/mesh/mesh.h"

#include <gtest/gtest.h>
#include <lodepng.h>

namespace {

using mesh_test::ScratchFolder;
using PngImage = ScratchFolder;

struct Decoded {
    std::vector<unsigned char> bytes;
    unsigned width = 0, height = 0;
};

// The pixels in the given form (the encoder may store a smaller one, such as
// a palette, that holds the same pixels).
Decoded decode(const std::string &path, LodePNGColorType type, unsigned bitDepth = 8) {
    Decoded png;
    // lodepng returns 0 on success. A failure is recorded but not fatal, so the caller goes on
    // with whatever was decoded.
    EXPECT_EQ(lodepng::decode(png.bytes, png.width, png.height, path, type, bitDepth), 0u);
    return png;
}

TEST_F(PngImage, ColourImagesAreStoredAsRgb) {
    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    // A last pixel unlike the others shows that its position survives too, not just its colour.
    bgr.at<cv::Vec3b>(1, 2) = {1, 2, 3};
    const cv::Mat before = bgr.clone();
    reconstruction::saveImage(bgr, path("c.png"));
    const Decoded png = decode(path("c.png"), LCT_RGB);
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(std::vector<unsigned char>(png.bytes.begin(), png.bytes.begin() + 3),
              (std::vector<unsigned char>{30, 20, 10}));
    EXPECT_EQ(std::vector<unsigned char>(png.bytes.end() - 3, png.bytes.end()), (std::vector<unsigned char>{3, 2, 1}));
    EXPECT_EQ(cv::norm(bgr, before, cv::NORM_INF), 0.0) << "the caller's image is left as it was";

    cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    reconstruction::saveImage(bgra, path("a.png"));
    const Decoded rgba = decode(path("a.png"), LCT_RGBA);
    // Alpha keeps its place; only the first and third channels trade places.
    EXPECT_EQ(rgba.bytes, (std::vector<unsigned char>{3, 2, 1, 4}));
}

TEST_F(PngImage, GreyImagesRoundTrip) {
    cv::Mat grey16(3, 2, CV_16UC1);
    // The two bytes of each sample differ, so a swapped byte order would show: sample 1 is 0x0204
    // + 0x8000 = 0x8204.
    for (int i = 0; i < 6; ++i)
        grey16.at<std::uint16_t>(i / 2, i % 2) = std::uint16_t(0x0102 * (i + 1) + 0x8000 * (i % 2));
    reconstruction::saveImage(grey16, path("g16.png"));
    std::vector<unsigned char> decoded;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng::decode(decoded, width, height, path("g16.png"), LCT_GREY, 16), 0u);
    ASSERT_EQ(decoded.size(), 12u);
    for (int i = 0; i < 6; ++i) {
        // PNG stores 16-bit samples high byte first, so 0x82 and 0x04 give 0x8204 on any machine.
        const unsigned value = unsigned(decoded[std::size_t(2 * i)]) << 8 | decoded[std::size_t(2 * i + 1)];
        EXPECT_EQ(value, grey16.at<std::uint16_t>(i / 2, i % 2)) << "sample " << i;
    }

    cv::Mat grey8(2, 2, CV_8UC1, cv::Scalar(77));
    reconstruction::saveImage(grey8, path("g8.png"));
    const Decoded png = decode(path("g8.png"), LCT_GREY);
    EXPECT_EQ(png.bytes, (std::vector<unsigned char>{77, 77, 77, 77}));
}

TEST_F(PngImage, AViewIntoALargerImageWritesOnlyItsPixels) {
    cv::Mat large(4, 4, CV_8UC1, cv::Scalar(0));
    // Rows of the view are 2 bytes wide but 4 bytes apart. Four bytes read straight on from its
    // first pixel would be 9, 9, 0, 0.
    large(cv::Rect(1, 1, 2, 2)).setTo(9);
    reconstruction::saveImage(large(cv::Rect(1, 1, 2, 2)), path("view.png"));
    EXPECT_EQ(decode(path("view.png"), LCT_GREY).bytes, (std::vector<unsigned char>{9, 9, 9, 9}));
}

TEST_F(PngImage, FailuresAreReported) {
    try {
        reconstruction::saveImage(cv::Mat(2, 2, CV_32FC1), path("f.png"));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Orvanta error: unsupported image type");
    }
    // Unlike exportObj, saveImage does not create missing folders.
    const std::string missing = path("no/such/folder/x.png");
    try {
        reconstruction::saveImage(cv::Mat(2, 2, CV_8UC1), missing);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Orvanta error: Failed to save image " + missing + ".");
    }
}

} // namespace
