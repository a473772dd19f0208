/*
 * Exercises the image container behind the public bitmap interface: creation from a colour format,
 * wrapping of caller memory or an OpenCV matrix, copying, pixel access and PNG encoding. A
 * recurring theme is who owns the pixels and how far apart the rows are, because wrapped images
 * may have padding while created and cloned ones are packed. PNG tests decode the result again
 * with lodepng and compare raw bytes. Refused input is checked through the exact error text that
 * errorOf returns.
 */
#include "support/exception_message.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using orvanta::ColorFormat;
using util::Bitmap;

// Starts as grey and empty, and receives both the pixels and the colour type the PNG was stored
// with.
struct Decoded {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    LodePNGColorType colorType = LCT_GREY;
};

// Decodes without converting, so a test sees the stored layout. It uses EXPECT and not ASSERT
// because ASSERT returns without a value, which a function with a result does not allow.
Decoded decodePng(const std::vector<std::uint8_t> &png) {
    Decoded d;
    lodepng::State state;
    // By default lodepng would convert the pixels to RGBA, and the byte counts of grey and RGB
    // images would no longer match the source.
    state.decoder.color_convert = 0; // keep the stored colour type
    EXPECT_EQ(lodepng::decode(d.pixels, d.width, d.height, state, png), 0u);
    d.colorType = state.info_png.color.colortype;
    EXPECT_EQ(state.info_png.color.bitdepth, 8u);
    return d;
}

// Distinct values in every byte of every pixel.
void fillPattern(Bitmap &bitmap) {
    cv::Mat &mat = bitmap.getMat();
    // Walks the rows through ptr(), so padding between rows is left untouched. Values wrap at 256:
    // in row 4, byte 20 gets 4 * 31 + 20 * 7 + 3 = 267, stored as 11.
    for (int row = 0; row < mat.rows; ++row) {
        std::uint8_t *p = mat.ptr<std::uint8_t>(row);
        for (std::size_t i = 0; i < std::size_t(mat.cols) * mat.elemSize(); ++i)
            p[i] = std::uint8_t(row * 31 + i * 7 + 3);
    }
}

TEST(Bitmap, FormatsGiveChannelsTypesAndStrides) {
    // One expected result per format. The reported format is separate from the requested one
    // because BGR and BGRA come back as RGB and RGBA: the bitmap keeps the channel count, not the
    // channel order.
    struct Case {
        ColorFormat format;
        int channels;
        Bitmap::DataType type;
        ColorFormat reported;
        std::size_t bytesPerChannel;
    };
    using T = Bitmap::DataType;
    for (const Case &c : {Case{ColorFormat::GRAY, 1, T::UINT8, ColorFormat::GRAY, 1},
                          Case{ColorFormat::RGB, 3, T::UINT8, ColorFormat::RGB, 1},
                          Case{ColorFormat::RGBA, 4, T::UINT8, ColorFormat::RGBA, 1},
                          Case{ColorFormat::BGR, 3, T::UINT8, ColorFormat::RGB, 1},
                          Case{ColorFormat::BGRA, 4, T::UINT8, ColorFormat::RGBA, 1},
                          Case{ColorFormat::GRAY16, 1, T::UINT16, ColorFormat::GRAY16, 2},
                          Case{ColorFormat::GRAY_FLOAT32, 1, T::FLOAT32, ColorFormat::GRAY_FLOAT32, 4},
                          Case{ColorFormat::TWO_CHANNEL, 2, T::UINT8, ColorFormat::TWO_CHANNEL, 1}}) {
        auto bitmap = Bitmap::create(640, 480, c.format);
        EXPECT_EQ(bitmap->getWidth(), 640);
        EXPECT_EQ(bitmap->getHeight(), 480);
        EXPECT_EQ(bitmap->getChannelCount(), c.channels);
        EXPECT_EQ(bitmap->getDataType(), c.type);
        EXPECT_EQ(bitmap->getColorFormat(), c.reported) << int(c.format);
        EXPECT_EQ(bitmap->bytesPerChannel(), c.bytesPerChannel);
        // Created bitmaps have no row padding: RGB gives 640 * 1 * 3 = 1920 bytes, GRAY_FLOAT32
        // gives 640 * 4 * 1 = 2560.
        EXPECT_EQ(bitmap->getStride(), 640 * c.bytesPerChannel * std::size_t(c.channels));
        // util::Bitmap::create zero-fills.
        EXPECT_EQ(cv::countNonZero(bitmap->getMat().reshape(1)), 0);
        auto publicBitmap = orvanta::Bitmap::create(3, 2, c.format);
        EXPECT_EQ(publicBitmap->getColorFormat(), c.reported);
    }
}

TEST(Bitmap, FormatsWithoutAPixelLayoutAreRefused) {
    // The cast value 42 stands for a number outside the named formats. The internal and the public
    // create() must refuse it, and the others, with the same text.
    for (ColorFormat format :
         {ColorFormat::NONE, ColorFormat::RGBA_OTHER, ColorFormat::ENCODED_H264, ColorFormat(42)}) {
        EXPECT_EQ(errorOf([&] { Bitmap::create(4, 4, format); }), "Orvanta error: unsupported colorFormat");
        EXPECT_EQ(errorOf([&] { orvanta::Bitmap::create(4, 4, format); }), "Orvanta error: unsupported colorFormat");
    }
    EXPECT_EQ(errorOf([] { Bitmap::createWithType(4, 4, 1, Bitmap::DataType(9)); }),
              "Orvanta error: Unsupported datatype");
    EXPECT_EQ(errorOf([] { util::bytesPerChannel(Bitmap::DataType(0)); }), "Orvanta error: Invalid data type");
}

TEST(Bitmap, MatrixTypesWithoutAFormat) {
    cv::Mat doubles(2, 2, CV_64FC1);
    // Wrapping a matrix of doubles succeeds; the error comes only when its data type or format is
    // asked for.
    auto bitmap = orvanta::Bitmap::createReference(doubles);
    auto *internal = dynamic_cast<Bitmap *>(bitmap.get());
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(errorOf([&] { internal->getDataType(); }), "Orvanta error: Unsupported datatype");
    EXPECT_EQ(errorOf([&] { internal->getColorFormat(); }), "Orvanta error: unsupported image type");
    cv::Mat signedShorts(2, 2, CV_16SC1);
    EXPECT_EQ(errorOf([&] { Bitmap::createLike(signedShorts)->getColorFormat(); }),
              "Orvanta error: unsupported image type");
    // A signed 16-bit matrix has a data type but no colour format, so the two queries can disagree
    // on the same bitmap.
    EXPECT_EQ(Bitmap::createLike(signedShorts)->getDataType(), Bitmap::DataType::INT16);
    cv::Mat twoFloats(2, 2, CV_32FC2);
    // Two float channels are still reported as GRAY_FLOAT32, so this format alone does not tell a
    // caller that there is one channel.
    EXPECT_EQ(Bitmap::createLike(twoFloats)->getColorFormat(), ColorFormat::GRAY_FLOAT32);
}

TEST(Bitmap, EmptyBitmapsHaveNoData) {
    auto bitmap = Bitmap::createEmpty();
    EXPECT_TRUE(bitmap->isEmpty());
    EXPECT_EQ(errorOf([&] { bitmap->getData(); }), "Orvanta error: x:210");
    EXPECT_EQ(errorOf([&] { bitmap->asOpenCV(); }), "Orvanta error: x:210");
    // The const access has its own check with a different message, while asOpenCV() above fails
    // with the same one as getData().
    EXPECT_EQ(errorOf([&] { static_cast<const Bitmap &>(*bitmap).getConstData(); }), "Orvanta error: x:205");
    auto full = Bitmap::create(2, 2, ColorFormat::GRAY);
    EXPECT_FALSE(full->isEmpty());
    full->clear();
    EXPECT_TRUE(full->isEmpty());
}

TEST(Bitmap, ReferencesShareCallerMemoryWithTheirStride) {
    // Sized for four rows of 10 bytes, the larger of the two strides used below.
    std::vector<std::uint8_t> memory(10 * 4, 0);
    // A stride of 0 asks for packed rows: 3 pixels * 3 bytes = 9.
    auto packed = orvanta::Bitmap::createReference(3, 4, ColorFormat::RGB, memory.data(), 0);
    EXPECT_EQ(dynamic_cast<Bitmap &>(*packed).getStride(), 9u);
    auto padded = orvanta::Bitmap::createReference(3, 4, ColorFormat::RGB, memory.data(), 10);
    EXPECT_EQ(dynamic_cast<Bitmap &>(*padded).getStride(), 10u);
    EXPECT_EQ(padded->getConstData(), memory.data());
    // With a stride of 10 the second row starts at index 10; in the packed view it would start at
    // 9.
    padded->getData()[10] = 77; // first byte of the second row
    EXPECT_EQ(memory[10], 77);

    cv::Mat matrix(5, 6, CV_8UC1, cv::Scalar(1));
    auto shared = orvanta::Bitmap::createReference(matrix);
    shared->getData()[0] = 9;
    EXPECT_EQ(matrix.at<std::uint8_t>(0, 0), 9);
}

TEST(Bitmap, CloneCopiesPixelsIntoPackedRows) {
    std::vector<std::uint8_t> memory(16 * 3, 0);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = std::uint8_t(i);
    auto padded = Bitmap::createEmpty();
    // Rows of 5 pixels start at bytes 0, 16 and 32, leaving 11 bytes of padding after each one.
    padded->wrap(5, 3, 1, Bitmap::DataType::UINT8, memory.data(), 16);
    auto copy = padded->clone();
    EXPECT_EQ(copy->getStride(), 5u);
    EXPECT_NE(copy->getConstData(), memory.data());
    // cv::norm compares pixel by pixel and respects both strides, so the packed copy and the
    // padded source can be compared directly.
    EXPECT_EQ(cv::norm(copy->getMat(), padded->getMat(), cv::NORM_INF), 0.0);
    // The byte was 0 before, so a copy that still shared the memory would now read 200.
    memory[0] = 200;
    EXPECT_EQ(copy->getConstData()[0], 0);
}

TEST(Bitmap, AsOpenCvSwapsOnlyColourChannelsOnRequest) {
    auto rgb = Bitmap::create(2, 1, ColorFormat::RGB);
    const std::uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(rgb->getData(), pixels, sizeof(pixels));
    cv::Mat same = rgb->asOpenCV(false);
    // Without a swap the matrix is a view of the bitmap's own pixels, so writing through it
    // changes the bitmap.
    EXPECT_EQ(same.data, rgb->getData());
    cv::Mat bgr = rgb->asOpenCV(true);
    EXPECT_NE(bgr.data, rgb->getData());
    // The second pixel 4, 5, 6 is reversed to 6, 5, 4, in a separate buffer that leaves the bitmap
    // as it was.
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(6, 5, 4));

    auto rgba = Bitmap::create(1, 1, ColorFormat::RGBA);
    const std::uint8_t pixel[] = {10, 20, 30, 40};
    std::memcpy(rgba->getData(), pixel, 4);
    // Only the first and third channels trade places; the alpha value 40 stays last.
    EXPECT_EQ(rgba->asOpenCV(true).at<cv::Vec4b>(0, 0), cv::Vec4b(30, 20, 10, 40));

    // With one channel there is nothing to swap, so even a request for the swap returns a shared
    // view. Callers cannot rely on the flag to get a private copy.
    for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::GRAY16, ColorFormat::GRAY_FLOAT32}) {
        auto bitmap = Bitmap::create(3, 2, format);
        cv::Mat view = bitmap->asOpenCV(true);
        EXPECT_EQ(view.data, bitmap->getData());
        EXPECT_EQ(view.type(), bitmap->getMat().type());
    }
}

TEST(Bitmap, Uint16ReadsAndBounds) {
    auto depth = Bitmap::create(4, 3, ColorFormat::GRAY16);
    // OpenCV addresses by row and column, the bitmap by x and y, so at(2, 3) is read back as (3,
    // 2). The value 65535 fits a float exactly.
    depth->getMat().at<std::uint16_t>(2, 3) = 65535;
    EXPECT_EQ(depth->getUint16AsFloat(3, 2, 0), 65535.0f);
    // With a last argument of 1, column -1 is accepted and reads as 0; with 0 the same column
    // throws.
    EXPECT_EQ(depth->getUint16AsFloat(-1, 0, 1), 0.0f);
    EXPECT_EQ(errorOf([&] { depth->getUint16AsFloat(-1, 0, 0); }), "Orvanta error: Out of bounds!");
    EXPECT_EQ(errorOf([&] { depth->getUint16AsFloat(4, 0, 0); }), "Orvanta error: Out of bounds!");
    EXPECT_TRUE(depth->contains(3, 2));
    // Three rows make 2 the largest valid y, so y = 3 is just outside.
    EXPECT_FALSE(depth->contains(3, 3));

    // An 8-bit image would be read two bytes per pixel, past the end of its rows.
    auto gray = Bitmap::create(4, 3, ColorFormat::GRAY);
    EXPECT_EQ(errorOf([&] { gray->getUint16AsFloat(3, 2, 0); }),
              "Orvanta error: getUint16AsFloat() needs a 16-bit single-channel bitmap");
}

TEST(Bitmap, PngRoundTripsKeepThePixels) {
    for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::RGB, ColorFormat::RGBA, ColorFormat::GRAY_FLOAT32}) {
        auto bitmap = Bitmap::create(7, 5, format);
        fillPattern(*bitmap);
        std::vector<std::uint8_t> png;
        ASSERT_TRUE(bitmap->encodePng(png)) << int(format);
        const Decoded decoded = decodePng(png);
        EXPECT_EQ(decoded.width, 7u);
        EXPECT_EQ(decoded.height, 5u);
        // PNG has no float pixels, so the four bytes of a float travel as the four channels of one
        // RGBA pixel.
        const LodePNGColorType expectedType = format == ColorFormat::GRAY  ? LCT_GREY
                                              : format == ColorFormat::RGB ? LCT_RGB
                                                                           : LCT_RGBA;
        EXPECT_EQ(decoded.colorType, expectedType);
        const cv::Mat &mat = bitmap->getMat();
        // Must hold before the memcmp, which would otherwise read past the shorter buffer. For RGB
        // the size is 7 * 5 * 3 = 105 bytes.
        ASSERT_EQ(decoded.pixels.size(), mat.total() * mat.elemSize());
        // Bytes are compared even for floats, since the pattern is arbitrary and a NaN never
        // equals itself. Reading mat.data in one run relies on create() giving packed rows.
        EXPECT_EQ(0, std::memcmp(decoded.pixels.data(), mat.data, decoded.pixels.size())) << int(format);
    }
}

TEST(Bitmap, FloatPixelsEncodeAsTheirBytes) {
    auto bitmap = Bitmap::create(2, 1, ColorFormat::GRAY_FLOAT32);
    bitmap->getMat().at<float>(0, 0) = 1.5f;
    bitmap->getMat().at<float>(0, 1) = -2.25f;
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(bitmap->encodePng(png));
    const Decoded decoded = decodePng(png);
    ASSERT_EQ(decoded.pixels.size(), 8u);
    // Copying the bytes into floats recovers the numbers exactly; both have an exact binary form,
    // so no tolerance is needed.
    float values[2];
    std::memcpy(values, decoded.pixels.data(), 8);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[1], -2.25f);
}

TEST(Bitmap, PaddedRowsEncodeLikeAPackedCopy) {
    // Each 12-byte row holds 9 bytes of pixels and 3 of padding. The filler 0xEE stays in the
    // padding, so an encoder that ignored the stride would give a different PNG from the packed
    // copy.
    std::vector<std::uint8_t> memory(12 * 4, 0xEE);
    for (int row = 0; row < 4; ++row)
        for (int i = 0; i < 9; ++i) memory[std::size_t(row * 12 + i)] = std::uint8_t(row * 9 + i);
    auto padded = orvanta::Bitmap::createReference(3, 4, ColorFormat::RGB, memory.data(), 12);
    auto packed = dynamic_cast<Bitmap &>(*padded).clone();
    std::vector<std::uint8_t> a, b;
    ASSERT_TRUE(dynamic_cast<Bitmap &>(*padded).encodePng(a));
    ASSERT_TRUE(packed->encodePng(b));
    EXPECT_EQ(a, b);
}

TEST(Bitmap, FormatsWithoutPngFormThrow) {
    EXPECT_EQ(errorOf([] {
                  std::vector<std::uint8_t> out;
                  Bitmap::create(640, 480, ColorFormat::GRAY16)->encodePng(out);
              }),
              "Orvanta error: Unsupported color format in png encoding (7)");
    // The path cannot be written either, yet the format error is what surfaces: an unsupported
    // format throws, whereas an unwritable path merely returns false, as the next test shows.
    EXPECT_EQ(errorOf([] { Bitmap::create(4, 4, ColorFormat::TWO_CHANNEL)->savePng("/nonexistent/x.png"); }),
              "Orvanta error: Unsupported color format in png encoding (10)");
}

TEST(Bitmap, SavePngWritesTheEncodingAndReportsFailures) {
    auto bitmap = Bitmap::create(6, 4, ColorFormat::RGB);
    fillPattern(*bitmap);
    const std::string path = testing::TempDir() + "orvanta_bitmap_test.png";
    ASSERT_TRUE(bitmap->savePng(path));
    std::ifstream file(path, std::ios::binary);
    // The stream buffer iterators read raw bytes without skipping whitespace. The extra
    // parentheses around the first one keep the line from being parsed as a function declaration.
    const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> encoded;
    ASSERT_TRUE(bitmap->encodePng(encoded));
    // Encoding the same pixels twice must give the same bytes, so the file can be checked against
    // a fresh encoding.
    EXPECT_EQ(stored, encoded);
    std::remove(path.c_str());
    EXPECT_FALSE(bitmap->savePng("/nonexistent-folder/out.png"));
}

} // namespace
