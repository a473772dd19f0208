/*
 * Checks a precomputed pixel remapping table against OpenCV and against hand-computed values. A
 * mapping function gives each target pixel its source position; create turns it into a table, and
 * remap then applies that table to raw buffers, optionally filling a validity map and honouring a
 * source mask. Whole-image tests feed the same mapping to cv::remap through float maps, while
 * single-pixel helpers build a 1x1 target to pin down rounding, weights and borders. The remaining
 * tests cover rejected formats, size limits and rebuilding a table. Output buffers mostly start
 * with marker values, so an unwritten or overrun byte shows up.
 */
#include "util/image/image_remap.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Point = util::ImageRemap::Point;

// A lens-like mapping that reaches a little outside the source on every side.
util::ImageRemap::Mapping radialMapping(int srcWidth, int srcHeight, float scale) {
    // Captures by value, because the returned mapping outlives this call's parameters. The radius
    // is measured in half source widths, so the stretch grows towards the edges. For the 97x61
    // source at scale 1.3, target (0, 30) has dx = -63.05, r2 about 1.69 and k about 1.135, which
    // puts x near -22.7, well left of the source.
    return [=](int x, int y) {
        const float cx = srcWidth / 2.0f, cy = srcHeight / 2.0f;
        const float dx = (x - cx) * scale, dy = (y - cy) * scale;
        const float r2 = (dx * dx + dy * dy) / (cx * cx);
        const float k = 1 + 0.08f * r2;
        return Point{cx + dx * k + 0.37f, cy + dy * k - 0.21f};
    };
}

// The mapping as the float maps cv::remap takes.
void fillMaps(const util::ImageRemap::Mapping &mapping, int width, int height, cv::Mat &mapX, cv::Mat &mapY) {
    // OpenCV takes rows before columns, both here and in at(y, x), whereas the mapping takes x
    // first.
    mapX.create(height, width, CV_32F);
    mapY.create(height, width, CV_32F);
    for (int y = 0; y < mapX.rows; ++y) {
        for (int x = 0; x < mapX.cols; ++x) {
            const Point p = mapping(x, y);
            mapX.at<float>(y, x) = p.x;
            mapY.at<float>(y, x) = p.y;
        }
    }
}

cv::Mat texture(int width, int height, int type, bool smooth) {
    cv::Mat image(height, width, type);
    cv::RNG rng(12345);
    // The upper bound is exclusive for integer images, so 256 and 65536 cover the full range of
    // each depth. The fixed seed above makes every run use the same image.
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    // The zero kernel size lets OpenCV derive it from the sigma of 2. Blurring keeps neighbouring
    // pixels close in value, so small differences in interpolation weights stay within a tight
    // tolerance.
    if (smooth) cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    return image;
}

TEST(ImageRemap, NearestMatchesOpenCvForEveryPixelSize) {
    const int srcW = 97, srcH = 61, dstW = 80, dstH = 50;
    const auto mapping = radialMapping(srcW, srcH, 1.3f);
    cv::Mat mapX, mapY;
    fillMaps(mapping, dstW, dstH, mapX, mapY);
    // One table serves all the formats below, since channel count and bytes per channel are passed
    // only when remapping.
    const auto remap = util::ImageRemap::create(srcW, srcH, dstW, dstH, mapping, false, false);
    const struct {
        int type, channels, bytesPerChannel;
    } cases[] = {{CV_8UC1, 1, 1}, {CV_8UC2, 2, 1}, {CV_16UC1, 1, 2},
                 {CV_8UC3, 3, 1}, {CV_8UC4, 4, 1}, {CV_16UC2, 2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(cv::typeToString(c.type));
        const cv::Mat source = texture(srcW, srcH, c.type, false);
        cv::Mat expected;
        // Positions outside the source become 0 here, so an exact match also requires the table to
        // write 0 for invalid pixels.
        cv::remap(source, expected, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        // Neither 77 nor the 9 in the validity map is a legal result for an invalid pixel, so one
        // that was skipped instead of cleared is caught.
        cv::Mat target(dstH, dstW, c.type, cv::Scalar::all(77));
        std::vector<std::uint8_t> validity(dstW * dstH, 9);
        remap->remap(source.data, c.channels, c.bytesPerChannel, target.data, validity.data());
        // The infinity norm is the largest single difference, so zero means that every channel of
        // every pixel is equal.
        EXPECT_EQ(cv::norm(target, expected, cv::NORM_INF), 0.0);
        int invalid = 0;
        for (int i = 0; i < dstW * dstH; ++i) {
            ASSERT_LE(validity[i], 1);
            invalid += validity[i] == 0;
        }
        EXPECT_GT(invalid, 0) << "the mapping should leave the source somewhere";
    }
}

TEST(ImageRemap, BilinearMatchesOpenCvInsideTheSource) {
    const int srcW = 120, srcH = 90, dstW = 100, dstH = 70;
    const auto mapping = radialMapping(srcW, srcH, 1.25f);
    cv::Mat mapX, mapY;
    fillMaps(mapping, dstW, dstH, mapX, mapY);
    // The second to last argument selects bilinear sampling; the last one selects corner-based
    // coordinates.
    const auto remap = util::ImageRemap::create(srcW, srcH, dstW, dstH, mapping, true, false);
    for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        const cv::Mat source = texture(srcW, srcH, CV_8UC(channels), true);
        cv::Mat expected;
        cv::remap(source, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::Mat target(dstH, dstW, source.type());
        std::vector<std::uint8_t> validity(dstW * dstH);
        remap->remap(source.data, channels, 1, target.data, validity.data());
        int compared = 0;
        for (int y = 0; y < dstH; ++y) {
            for (int x = 0; x < dstW; ++x) {
                const float px = mapX.at<float>(y, x), py = mapY.at<float>(y, x);
                // Bilinear validity is the half-open range from 0 to the size. With 120 columns, x
                // = 119.4 is valid although it has no right neighbour, and x = -0.2 is not, unlike
                // nearest sampling, which accepts half a pixel beyond the first centre.
                const bool inside = px >= 0 && px < srcW && py >= 0 && py < srcH;
                ASSERT_EQ(validity[y * dstW + x], inside ? 1 : 0) << x << "," << y;
                // The borders differ on purpose: OpenCV blends with the border
                // colour, the table leaves the missing neighbour's share to the first.
                if (!(px < srcW - 1 && py < srcH - 1) || !inside) continue;
                ++compared;
                for (int c = 0; c < channels; ++c) {
                    const int ours = target.ptr<std::uint8_t>(y)[x * channels + c];
                    const int theirs = expected.ptr<std::uint8_t>(y)[x * channels + c];
                    // 8-bit weights truncated and floor division here against
                    // OpenCV's 1/32-pixel positions and rounding.
                    ASSERT_LE(std::abs(ours - theirs), 3) << x << "," << y << " channel " << c;
                }
            }
        }
        // Guards against a vacuous pass: if the mapping sent most pixels to the border or outside,
        // the tolerance check above would hardly run.
        EXPECT_GT(compared, dstW * dstH / 2);
    }
}

// Holds only if the weights of each valid pixel add up to exactly 255: then 201 * 255 / 255 gives
// 201 back. Truncated weights that were not topped up would darken the result.
TEST(ImageRemap, BilinearKeepsUniformImagesExact) {
    const int w = 31, h = 17;
    const auto remap = util::ImageRemap::create(w, h, w, h, radialMapping(w, h, 0.9f), true, false);
    std::vector<std::uint8_t> source(w * h * 3, 201), target(w * h * 3, 0), validity(w * h);
    remap->remap(source.data(), 3, 1, target.data(), validity.data());
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(target[3 * i + c], validity[i] ? 201 : 0) << i;
    }
}

// One target pixel read from a source whose 16-bit pixels hold their own index.
int nearestSourceIndex(Point p, bool cornerBased, int srcW = 20, int srcH = 10) {
    std::vector<std::uint16_t> source(srcW * srcH);
    // Values are the index plus one, which leaves 0 free to mean that no source pixel was found.
    for (int i = 0; i < srcW * srcH; ++i) source[i] = std::uint16_t(i + 1);
    const auto remap = util::ImageRemap::create(
        srcW, srcH, 1, 1, [p](int, int) { return p; }, false, cornerBased);
    // The marker lies outside the 1 to 200 range of the default source, so a pixel that was never
    // written cannot pass for a valid index.
    std::uint16_t target = 0xABCD;
    std::uint8_t valid = 7;
    remap->remap(reinterpret_cast<const std::uint8_t *>(source.data()), 1, 2, reinterpret_cast<std::uint8_t *>(&target),
                 &valid);
    // Validity and value must agree: a written 0 goes with validity 0, any other value with
    // validity 1.
    EXPECT_EQ(valid, target != 0 ? 1 : 0);
    return int(target) - 1; // -1: no source
}

TEST(ImageRemap, NearestRoundingAndEdges) {
    const int w = 20;
    // Centre-based positions round to the nearest pixel, so 9.6 selects column 10 and the index is
    // 3 * 20 + 10 = 70; corner-based ones truncate to column 9, giving 69. The edge cases follow
    // from the same rounding: 19.49 still lands on column 19, while 19.5 goes to 20 and is
    // outside.
    const struct {
        const char *name;
        Point p;
        bool cornerBased;
        int expected;
    } cases[] = {
        {"centre-based rounds", {9.6f, 3.4f}, false, 3 * w + 10},
        {"corner-based truncates", {9.6f, 3.4f}, true, 3 * w + 9},
        {"just inside the left edge", {-0.3f, 0}, false, 0},
        {"past the left edge", {-0.51f, 0}, false, -1},
        {"last column", {19.49f, 2}, false, 2 * w + 19},
        {"half a pixel past the last column", {19.5f, 2}, false, -1},
        {"bottom row", {0, 9.4f}, false, 9 * w},
        {"below the bottom row", {0, 9.5f}, false, -1},
        {"NaN", {NAN, 1}, false, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(nearestSourceIndex(c.p, c.cornerBased), c.expected) << c.name;
}

std::vector<std::uint8_t> bilinearPixel(Point p, const std::vector<std::uint8_t> &source, int srcW, int srcH,
                                        const std::uint8_t *mask = nullptr, bool cornerBased = false) {
    // The constant mapping ignores its arguments, so the single target pixel samples exactly the
    // requested position.
    const auto remap = util::ImageRemap::create(
        srcW, srcH, 1, 1, [p](int, int) { return p; }, true, cornerBased);
    std::vector<std::uint8_t> target(2, 0xEE); // second byte guards against overruns
    std::uint8_t valid = 9;
    remap->remap(source.data(), 1, 1, target.data(), &valid, mask);
    EXPECT_EQ(target[1], 0xEE);
    // Once checked, the guard byte is reused to hand the validity back next to the value.
    target[1] = valid;
    return target; // value, validity
}

TEST(ImageRemap, BilinearWeightsAtGridPointsBordersAndMasks) {
    // 3x2 source.
    const std::vector<std::uint8_t> source = {10, 50, 90, 30, 70, 250};
    // For (1.25, 0.5) the exact shares times 255 are 95.6, 31.9, 95.6 and 31.9, truncated to 95,
    // 31, 95 and 31. They add up to 252, so the first weight takes the remaining 3 and becomes 98.
    // The blend is 22090 / 255, which integer division cuts to 86.
    const struct {
        const char *name;
        Point p;
        int value;
    } cases[] = {
        {"on a pixel centre: exact copy", {1, 0}, 50},
        {"on the last pixel: exact copy", {2, 1}, 250},
        // Weights trunc(0.4·255) = 102 and the remainder 153: (153·10 + 102·50) / 255.
        {"between two columns", {0.4f, 0}, (153 * 10 + 102 * 50) / 255},
        // Weights 95, 31, 95, 31 with the first raised to 98.
        {"inside a 2x2 block", {1.25f, 0.5f}, (98 * 50 + 31 * 90 + 95 * 70 + 31 * 250) / 255},
        // Last column: the missing right neighbour's share goes to the first
        // weight (255 instead of 152), so the pixel keeps its own value.
        {"last column keeps its own value", {2.4f, 0}, 90},
        // Bottom row and last column: only the first weight is left.
        {"last pixel between rows", {2, 1.7f}, 250},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = bilinearPixel(c.p, source, 3, 2);
        EXPECT_EQ(result[0], c.value);
        EXPECT_EQ(result[1], 1);
    }
    // Corner-based coordinates move the sample by half a pixel.
    EXPECT_EQ(bilinearPixel({1.5f, 0.5f}, source, 3, 2, nullptr, true)[0], 50);

    // A masked-out neighbour loses its share: the value darkens.
    const std::vector<std::uint8_t> flat(4, 200);
    // Mask entries are in row-major source order, and 0 excludes the pixel.
    const std::uint8_t all[4] = {1, 1, 1, 1}, noLowerRight[4] = {1, 1, 1, 0}, noUpperLeft[4] = {0, 1, 1, 1};
    EXPECT_EQ(bilinearPixel({0.5f, 0.5f}, flat, 2, 2, all)[0], 200);
    // Weights 66, 63, 63, 63 (the first takes the remainder).
    EXPECT_EQ(bilinearPixel({0.5f, 0.5f}, flat, 2, 2, noLowerRight)[0], (66 + 63 + 63) * 200 / 255);
    // The upper-left source pixel decides validity.
    const auto masked = bilinearPixel({0.5f, 0.5f}, flat, 2, 2, noUpperLeft);
    // The other three neighbours are usable, yet the whole pixel is cleared rather than blended
    // from them.
    EXPECT_EQ(masked[0], 0);
    EXPECT_EQ(masked[1], 0);
}

TEST(ImageRemap, NearestMaskInvalidatesPixels) {
    const std::vector<std::uint8_t> source = {1, 2, 3, 4};
    // The identity mapping makes target pixel 1 read the masked source pixel, so its value 2 must
    // come out as 0 with validity 0.
    const std::uint8_t mask[4] = {1, 0, 1, 1};
    const auto remap = util::ImageRemap::create(
        2, 2, 2, 2,
        [](int x, int y) {
            return Point{float(x), float(y)};
        },
        false, false);
    std::vector<std::uint8_t> target(4, 99), validity(4, 99);
    remap->remap(source.data(), 1, 1, target.data(), validity.data(), mask);
    EXPECT_EQ(target, (std::vector<std::uint8_t>{1, 0, 3, 4}));
    EXPECT_EQ(validity, (std::vector<std::uint8_t>{1, 0, 1, 1}));
}

TEST(ImageRemap, PixelFormatErrorsWriteNothing) {
    // Eight bytes per pixel is more than any case below asks for, so a format accepted by mistake
    // still stays inside both buffers.
    const std::vector<std::uint8_t> source(4 * 4 * 8, 1);
    const auto identity = [](int x, int y) { return Point{float(x), float(y)}; };
    const auto bilinear = util::ImageRemap::create(4, 4, 4, 4, identity, true, false);
    const auto nearest = util::ImageRemap::create(4, 4, 4, 4, identity, false, false);
    std::vector<std::uint8_t> target(4 * 4 * 8, 42);
    // The pair -1 and -2 multiplies to a plausible 2 bytes per pixel, so checking the product
    // alone would not reject it. Two-byte channels have their own message in bilinear mode, while
    // nearest mode refuses 3 x 2 because of its pixel size.
    const struct {
        const util::ImageRemap *remap;
        int channels, bytesPerChannel;
        const char *message;
    } cases[] = {
        {bilinear.get(), 1, 2, "Orvanta error: x:232"},
        {bilinear.get(), 3, 2, "Orvanta error: x:232"},
        {bilinear.get(), 0, 1, "Orvanta error: unsupported bytes per pixel"},
        {bilinear.get(), 5, 1, "Orvanta error: unsupported bytes per pixel"},
        {nearest.get(), 0, 1, "Orvanta error: unsupported bytes per pixel"},
        {nearest.get(), 5, 1, "Orvanta error: unsupported bytes per pixel"},
        {nearest.get(), 3, 2, "Orvanta error: unsupported bytes per pixel"},
        {nearest.get(), -1, -2, "Orvanta error: unsupported bytes per pixel"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(errorOf([&] { c.remap->remap(source.data(), c.channels, c.bytesPerChannel, target.data()); }),
                  c.message)
            << c.channels << " x " << c.bytesPerChannel;
    }
    EXPECT_EQ(target, std::vector<std::uint8_t>(target.size(), 42));
}

TEST(ImageRemap, SizeLimits) {
    const auto origin = [](int, int) { return Point{0, 0}; };
    // 65535 itself is allowed, for source width and target height alike.
    EXPECT_EQ(errorOf([&] { util::ImageRemap::create(65535, 1, 1, 65535, origin, false, false); }), "<no exception>");
    // Both images are too wide here, and the message shows that the source is checked first.
    EXPECT_EQ(errorOf([&] { util::ImageRemap::create(65536, 1, 70000, 1, origin, true, false); }),
              "Orvanta error: Source image is too large (65536x1). Maximum=65535");
    EXPECT_EQ(errorOf([&] { util::ImageRemap::create(1, 65536, 1, 1, origin, false, false); }),
              "Orvanta error: Source image is too large (1x65536). Maximum=65535");
    EXPECT_EQ(errorOf([&] { util::ImageRemap::create(1, 1, 3, 65536, origin, false, false); }),
              "Orvanta error: Target image is too large (3x65536). Maximum=65535");

    // A failed init leaves an empty table: remapping then writes nothing.
    auto remap = util::ImageRemap::create(2, 2, 2, 2, origin, false, false);
    EXPECT_NE(errorOf([&] { remap->init(2, 2, 65536, 2, origin, false, false); }), "<no exception>");
    const std::vector<std::uint8_t> source(4, 5);
    std::vector<std::uint8_t> target(4, 42);
    remap->remap(source.data(), 1, 1, target.data());
    EXPECT_EQ(target, std::vector<std::uint8_t>(4, 42));
    // And init can rebuild it.
    remap->init(2, 2, 2, 2, origin, false, false);
    remap->remap(source.data(), 1, 1, target.data());
    // The origin mapping sends all four target pixels to source pixel 0, whose value is 5.
    EXPECT_EQ(target, std::vector<std::uint8_t>(4, 5));
}

} // namespace

namespace {

// Pixels of several bytes blend each byte like a single-byte image would, on
// the vector path and at the buffer's last pixel alike.
TEST(ImageRemap, BytesOfAPixelBlendIndependently) {
    // The sample lies at (0.4, 0.7) for size 2 and at (1.4, 1.7) for size 3, so the 2x2 block
    // always ends at the last source pixel, where reading beyond a pixel would leave the buffer.
    for (int size : {2, 3}) {
        for (int bytes : {2, 3, 4}) {
            std::vector<std::uint8_t> source(size * size * bytes);
            // The factor 37 is odd, so the bytes stay distinct modulo 256 for these sizes of at
            // most 36 bytes, and mixing up two channels changes the result.
            for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(37 * i + 11);
            const Point p{size - 1.6f, size - 1.3f}; // inside the lower-right 2x2 block
            const auto remap = util::ImageRemap::create(
                size, size, 1, 1, [p](int, int) { return p; }, true, false);
            std::vector<std::uint8_t> target(bytes + 1, 0xEE);
            remap->remap(source.data(), bytes, 1, target.data());
            EXPECT_EQ(target[bytes], 0xEE) << "overrun";
            for (int b = 0; b < bytes; ++b) {
                std::vector<std::uint8_t> plane(size * size);
                // Extracts byte b of each pixel as a one-channel image; sampled at the same
                // position it gets the same weights, so the results must be identical, not merely
                // close.
                for (int i = 0; i < size * size; ++i) plane[i] = source[i * bytes + b];
                EXPECT_EQ(target[b], bilinearPixel(p, plane, size, size)[0]) << size << " " << bytes << " byte " << b;
            }
        }
    }
}

} // namespace
