/*
 * Drives TextureRenderer through key frames, colour blocks and blended triangles, and checks the
 * pixels and coordinates that come out. Images enter an atlas of equal tiles whose size comes from
 * the first image, and toAtlasUv maps image coordinates into a key frame's tile. resetTexture
 * brings the atlas into the texture that getTexture shows, so the tests call it after adding
 * images and before they draw triangles or look at pixels. When the tiles run out, the grid
 * doubles per side and the tiles halve, which changes the coordinates of key frames already in
 * place.
 */
#include "reconstruction/texture/texture_renderer.h"

#include "orvanta/bitmap.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TextureRenderer;
using reconstruction::TextureRendererSettings;

// Keeps the pixels of the bitmaps it hands out. Colour values are given in
// the atlas's order (blue, green, red); the bitmaps, like every bitmap of
// the engine, hold red, green, blue.
struct Images {
    // Shared pointers keep each cv::Mat at one address while the vector grows. The bitmaps only
    // refer to these pixels, so the Images object has to outlive them.
    std::vector<std::shared_ptr<cv::Mat>> kept;

    std::unique_ptr<orvanta::Bitmap> of(int width, int height, cv::Scalar value, int type = CV_8UC3) {
        // One- and two-channel values go in as given. A colour value (1, 2, 3) is stored as 3, 2,
        // 1 and must show up in the atlas as (1, 2, 3) again.
        if (type == CV_8UC3 || type == CV_8UC4) std::swap(value[0], value[2]);
        kept.push_back(std::make_shared<cv::Mat>(height, width, type, value));
        return orvanta::Bitmap::createReference(*kept.back());
    }
};

// In these tests the number of tiles per side is maxAtlasSize divided by the width of the first
// accepted image, rounded down: 8192 / 640 gives 12 and 16 / 4 gives 4.
std::unique_ptr<TextureRenderer> rendererOf(int maxAtlasSize) {
    TextureRendererSettings settings;
    settings.maxAtlasSize = maxAtlasSize;
    return TextureRenderer::create(settings);
}

// The pixel whose centre a texture coordinate names.
cv::Point pixelAt(const TextureRenderer::Point &uv, const cv::Mat &texture) {
    // v grows upwards while rows grow downwards, hence 1 - v. In a texture of 32 × 32 pixels, u =
    // 10.5 / 32 and v = 1 - 0.5 / 32 give pixel (10, 0).
    return {int(std::floor(uv[0] * float(texture.cols))), int(std::floor((1.0f - uv[1]) * float(texture.rows)))};
}

// The image must have three 8-bit channels, since at<cv::Vec3b> reads the memory as such without
// converting it.
bool uniform(const cv::Mat &image, cv::Vec3b value) {
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            if (image.at<cv::Vec3b>(r, c) != value) return false;
    return true;
}

TEST(TextureRenderer, AtlasOfVgaImagesDoublesItsGridAtThe145thKeyFrame) {
    Images images;
    const auto renderer = rendererOf(8192);
    EXPECT_TRUE(renderer->getTexture().empty());
    renderer->addKeyFrame(1, *images.of(640, 480, cv::Scalar(1, 2, 3)));
    renderer->resetTexture();
    // n = 12 tiles of 640 × 480 per side.
    EXPECT_EQ(renderer->getTexture().size(), cv::Size(7680, 5760));
    // (0, 1) is the top left corner of an image and (1, 0) the bottom right one, so slot 0 starts
    // at the top left of the atlas.
    EXPECT_EQ(renderer->toAtlasUv(1, {0.0f, 1.0f}), (TextureRenderer::Point{0.0f, 1.0f}));
    renderer->addKeyFrame(2, *images.of(640, 480, cv::Scalar(4, 5, 6)));
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(2, {0.0f, 1.0f})[0], 1.0f / 12.0f);
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(2, {1.0f, 0.0f})[1], 1.0f - 1.0f / 12.0f);
    const std::unique_ptr<orvanta::Bitmap> filler = images.of(640, 480, cv::Scalar(7, 7, 7));
    for (int id = 3; id <= 144; ++id) renderer->addKeyFrame(id, *filler);
    // Key frame 144 sits in slot 143, the last of the 12 × 12 tiles, in column 143 mod 12 = 11.
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(144, {0.0f, 1.0f})[0], 11.0f / 12.0f);

    renderer->addKeyFrame(145, *images.of(640, 480, cv::Scalar(200, 201, 202)));
    renderer->resetTexture();
    const cv::Mat &texture = renderer->getTexture();
    EXPECT_EQ(texture.size(), cv::Size(7680, 5760));
    // n = 24: the first tiles keep their grid place at half the size; slot
    // 144 opens the second block, to the right of the first.
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(2, {0.0f, 1.0f})[0], 1.0f / 24.0f);
    // Slot 144 is in column 12 of 24, so u = 12 / 24 = 0.5, and its pixels start at column 12 ·
    // 320 = 3840.
    EXPECT_EQ(renderer->toAtlasUv(145, {0.0f, 1.0f}), (TextureRenderer::Point{0.5f, 1.0f}));
    EXPECT_TRUE(uniform(texture(cv::Rect(0, 0, 320, 240)), cv::Vec3b(1, 2, 3)));
    EXPECT_TRUE(uniform(texture(cv::Rect(320, 0, 320, 240)), cv::Vec3b(4, 5, 6)));
    EXPECT_TRUE(uniform(texture(cv::Rect(3840, 0, 320, 240)), cv::Vec3b(200, 201, 202)));
    // Column 13 is still free and therefore black; key frame 146 takes it next.
    EXPECT_TRUE(uniform(texture(cv::Rect(4160, 0, 320, 240)), cv::Vec3b(0, 0, 0)));
    // Later images are scaled to the 320 × 240 tiles.
    renderer->addKeyFrame(146, *images.of(640, 480, cv::Scalar(9, 9, 9)));
    renderer->resetTexture();
    EXPECT_TRUE(uniform(renderer->getTexture()(cv::Rect(4160, 0, 320, 240)), cv::Vec3b(9, 9, 9)));
    EXPECT_TRUE(uniform(renderer->getTexture()(cv::Rect(4480, 0, 320, 240)), cv::Vec3b(0, 0, 0)));
}

TEST(TextureRenderer, FirstImageAsLargeAsTheAtlasIsRefused) {
    Images images;
    const auto renderer = rendererOf(8192);
    // A width equal to the limit is refused, while 8191 is accepted below and gives a grid of one
    // tile. The failed call leaves neither a texture nor a tile behind, and the same id can be
    // added again.
    EXPECT_EQ(errorOf([&] { renderer->addKeyFrame(1, *images.of(8192, 100, cv::Scalar(0, 0, 0))); }),
              "Orvanta error: x:50");
    EXPECT_TRUE(renderer->getTexture().empty());
    EXPECT_EQ(errorOf([&] { renderer->toAtlasUv(1, {0.5f, 0.5f}); }), "Orvanta error: key frame 1 has no texture tile");
    renderer->addKeyFrame(1, *images.of(8191, 100, cv::Scalar(0, 0, 0)));
    renderer->resetTexture();
    EXPECT_EQ(renderer->getTexture().size(), cv::Size(8191, 100));
}

TEST(TextureRenderer, ImagesOfOneTwoAndFourChannelsAndOthersRefused) {
    Images images;
    const auto renderer = rendererOf(16);
    renderer->addKeyFrame(1, *images.of(4, 4, cv::Scalar(50), CV_8UC1));
    // The fourth value, 40, is alpha and is dropped, because the atlas has three channels.
    renderer->addKeyFrame(2, *images.of(4, 4, cv::Scalar(10, 20, 30, 40), CV_8UC4));
    EXPECT_EQ(errorOf([&] { renderer->addKeyFrame(3, *images.of(4, 4, cv::Scalar(1, 2), CV_8UC2)); }),
              "Orvanta error: invalid channels");
    EXPECT_EQ(errorOf([&] { renderer->addKeyFrame(3, *images.of(4, 4, cv::Scalar(1), CV_16UC1)); }),
              "Orvanta error: texture images must have 8-bit channels");
    renderer->resetTexture();
    const cv::Mat &texture = renderer->getTexture();
    EXPECT_TRUE(uniform(texture(cv::Rect(0, 0, 4, 4)), cv::Vec3b(50, 50, 50)));
    EXPECT_TRUE(uniform(texture(cv::Rect(4, 0, 4, 4)), cv::Vec3b(10, 20, 30)));
    // The refused images took no tile.
    renderer->addKeyFrame(4, *images.of(4, 4, cv::Scalar(60, 60, 60)));
    // Key frames 1 and 2 hold slots 0 and 1, so key frame 4 gets slot 2 and u = 2 / 4. Had one
    // refused image used up a slot, u would be 0.75.
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(4, {0.0f, 1.0f})[0], 0.5f);
}

TEST(TextureRenderer, RemovedKeyFrameSlotIsReusedLastFreedFirst) {
    Images images;
    const auto renderer = rendererOf(16); // 4 × 4 tiles of 4 × 4 pixels
    for (int id = 1; id <= 3; ++id) renderer->addKeyFrame(id, *images.of(4, 4, cv::Scalar(id, id, id)));
    const TextureRenderer::Point second = renderer->toAtlasUv(2, {0.25f, 0.75f});
    const TextureRenderer::Point third = renderer->toAtlasUv(3, {0.25f, 0.75f});
    // Freed slots work as a stack: slot 2 goes in first and slot 1 second, so key frame 7 gets
    // slot 1 and key frame 8 gets slot 2.
    renderer->removeKeyFrame(3);
    renderer->removeKeyFrame(2);
    renderer->removeKeyFrame(99); // unknown: nothing
    EXPECT_EQ(errorOf([&] { renderer->toAtlasUv(2, {0.0f, 0.0f}); }), "Orvanta error: key frame 2 has no texture tile");
    renderer->addKeyFrame(7, *images.of(4, 4, cv::Scalar(70, 70, 70)));
    renderer->addKeyFrame(8, *images.of(4, 4, cv::Scalar(80, 80, 80)));
    EXPECT_EQ(renderer->toAtlasUv(7, {0.25f, 0.75f}), second);
    EXPECT_EQ(renderer->toAtlasUv(8, {0.25f, 0.75f}), third);
    renderer->resetTexture();
    EXPECT_TRUE(uniform(renderer->getTexture()(cv::Rect(4, 0, 4, 4)), cv::Vec3b(70, 70, 70)));
    EXPECT_TRUE(uniform(renderer->getTexture()(cv::Rect(8, 0, 4, 4)), cv::Vec3b(80, 80, 80)));
    // A key frame added again keeps its tile.
    renderer->addKeyFrame(7, *images.of(4, 4, cv::Scalar(71, 71, 71)));
    EXPECT_EQ(renderer->toAtlasUv(7, {0.25f, 0.75f}), second);
    // Id 0 was not added, yet it maps to (0, 0) without an error, unlike the removed key frame 2
    // above.
    EXPECT_EQ(renderer->toAtlasUv(0, {0.25f, 0.75f}), (TextureRenderer::Point{0.0f, 0.0f}));
}

TEST(TextureRenderer, ImagesOfAnotherSizeThanTheFirstAreScaledIntoTheirTile) {
    Images images;
    const auto renderer = rendererOf(32); // 4 × 4 tiles of 8 × 8 pixels
    renderer->addKeyFrame(1, *images.of(8, 8, cv::Scalar(1, 1, 1)));
    renderer->addKeyFrame(2, *images.of(4, 4, cv::Scalar(99, 99, 99)));
    // 16 × 12 pixels are squeezed into 8 × 8: the image fills the whole tile and its aspect ratio
    // is not kept.
    renderer->addKeyFrame(3, *images.of(16, 12, cv::Scalar(55, 55, 55)));
    renderer->resetTexture();
    const cv::Mat &texture = renderer->getTexture();
    EXPECT_TRUE(uniform(texture(cv::Rect(8, 0, 8, 8)), cv::Vec3b(99, 99, 99)));
    EXPECT_TRUE(uniform(texture(cv::Rect(16, 0, 8, 8)), cv::Vec3b(55, 55, 55)));
    // The unused tiles stay black, which shows that scaling writes nothing outside the image's own
    // tile.
    EXPECT_TRUE(uniform(texture(cv::Rect(24, 0, 8, 8)), cv::Vec3b(0, 0, 0)));
    EXPECT_TRUE(uniform(texture(cv::Rect(0, 8, 32, 24)), cv::Vec3b(0, 0, 0)));
}

TEST(TextureRenderer, ColourOnlyTrianglesFillTwoByTwoBlocksFromBlockOne) {
    Images images;
    const auto renderer = rendererOf(32); // tiles of 8 × 8 pixels
    renderer->addKeyFrame(1, *images.of(8, 8, cv::Scalar(1, 1, 1)));
    // Reserving can grow the atlas and so change its coordinates, which is why it comes before the
    // reset and before any triangle is added.
    renderer->reserveColorBlocks(2);
    renderer->resetTexture();
    TextureCandidate source;
    source.colorOnly = true;
    source.vertexColors = {{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
    // A reference, not a copy: the checks below rely on it to show later drawing and resets.
    const cv::Mat &texture = renderer->getTexture();
    const auto uv = renderer->addColorTriangle(source);
    // The corners take the upper left, upper right and lower left pixel of a 2 × 2 block. Slot 1
    // starts at column 8 and block 0 covers columns 8 and 9, so block 1 starts at column 10.
    const cv::Point a = pixelAt(uv[0], texture), b = pixelAt(uv[1], texture), c = pixelAt(uv[2], texture);
    // Block 1 of the first free tile (slot 1, columns 8 to 15).
    EXPECT_EQ(a, cv::Point(10, 0));
    EXPECT_EQ(b, a + cv::Point(1, 0));
    EXPECT_EQ(c, a + cv::Point(0, 1));
    // Pixel centres, not corners.
    EXPECT_FLOAT_EQ(uv[0][0] * float(texture.cols), 10.5f);
    EXPECT_FLOAT_EQ((1.0f - uv[0][1]) * float(texture.rows), 0.5f);
    // Blue, green, red.
    EXPECT_EQ(texture.at<cv::Vec3b>(a), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(texture.at<cv::Vec3b>(b), cv::Vec3b(60, 50, 40));
    EXPECT_EQ(texture.at<cv::Vec3b>(c), cv::Vec3b(90, 80, 70));
    // The fourth pixel, which no corner names, holds the mean of the second and third colours: (60
    // + 90) / 2 = 75 for blue.
    EXPECT_EQ(texture.at<cv::Vec3b>(a + cv::Point(1, 1)), cv::Vec3b(75, 65, 55));

    EXPECT_EQ(pixelAt(renderer->addColorTriangle(source)[0], texture), cv::Point(12, 0));
    // A reset wipes the blocks and starts the count at block 1 again, so the next triangle lands
    // at column 10 and not at 14.
    renderer->resetTexture();
    EXPECT_EQ(texture.at<cv::Vec3b>(cv::Point(10, 0)), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(pixelAt(renderer->addColorTriangle(source)[0], texture), cv::Point(10, 0));
}

TEST(TextureRenderer, ReservingMoreBlocksThanTheFreeTilesHoldGrowsTheAtlas) {
    Images images;
    // 4 × 4 tiles of 8 × 4 pixels: 4 · 2 blocks each (not 4 · 4, which
    // counting by the tile width alone would give).
    const auto renderer = rendererOf(32);
    renderer->addKeyFrame(1, *images.of(8, 4, cv::Scalar(1, 1, 1)));
    renderer->reserveColorBlocks(120); // 15 free tiles hold 120 blocks
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(1, {1.0f, 0.0f})[0], 0.25f);
    // One block more than fits doubles the grid to 8 × 8. Tiles of 4 × 2 pixels hold 2 blocks
    // each, and the 63 free ones make room for 126.
    renderer->reserveColorBlocks(121);
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(1, {1.0f, 0.0f})[0], 0.125f);
}

TEST(TextureRenderer, TilesNeverShrinkBelowTwoByTwoPixels) {
    Images images;
    const auto renderer = rendererOf(8); // 2 × 2 tiles of 4 × 4 pixels, then 4 × 4 of 2 × 2
    EXPECT_EQ(errorOf([&] { renderer->addKeyFrame(1, *images.of(1, 4, cv::Scalar(1, 1, 1))); }),
              "Orvanta error: texture images must be at least 2 x 2 pixels, got 1 x 4");
    const std::unique_ptr<orvanta::Bitmap> image = images.of(4, 4, cv::Scalar(5, 5, 5));
    // Four images fill the 2 × 2 grid, the fifth doubles it, and the sixteenth takes the last
    // tile. Another doubling would leave tiles of 1 × 1 pixel, so key frame 17 is refused.
    for (int id = 1; id <= 16; ++id) renderer->addKeyFrame(id, *image);
    EXPECT_FLOAT_EQ(renderer->toAtlasUv(16, {1.0f, 0.0f})[0], 1.0f);
    EXPECT_EQ(errorOf([&] { renderer->addKeyFrame(17, *image); }),
              "Orvanta error: the texture atlas has no room for another key frame");
    // Colour blocks without a free tile land at (0, 0), and nothing grows.
    renderer->reserveColorBlocks(5);
    renderer->resetTexture();
    TextureCandidate source;
    source.colorOnly = true;
    source.vertexColors = {{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
    EXPECT_EQ(pixelAt(renderer->addColorTriangle(source)[0], renderer->getTexture()), cv::Point(0, 0));
    EXPECT_EQ(renderer->getTexture().size(), cv::Size(8, 8));
}

TEST(TextureRenderer, ImagesEnterTheAtlasAsBlueGreenRed) {
    // Red 200, green 120, blue 30 (grey: 90) as the engine's bitmaps hold it.
    struct Case {
        orvanta::ColorFormat format;
        std::vector<std::uint8_t> pixel;
        cv::Vec3b atlas;
    };
    const std::vector<Case> cases{{orvanta::ColorFormat::RGB, {200, 120, 30}, {30, 120, 200}},
                                  {orvanta::ColorFormat::RGBA, {200, 120, 30, 255}, {30, 120, 200}},
                                  {orvanta::ColorFormat::GRAY, {90}, {90, 90, 90}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.format));
        std::vector<std::uint8_t> bytes;
        // Repeats the pixel for a 4 × 4 image without row padding. The bitmap refers to these
        // bytes, so the vector must live until addKeyFrame returns.
        for (int i = 0; i < 16; ++i) bytes.insert(bytes.end(), c.pixel.begin(), c.pixel.end());
        const auto renderer = rendererOf(16);
        renderer->addKeyFrame(1, *orvanta::Bitmap::createReference(4, 4, c.format, bytes.data()));
        renderer->resetTexture();
        EXPECT_TRUE(uniform(renderer->getTexture()(cv::Rect(0, 0, 4, 4)), c.atlas));
    }
}

TEST(TextureRenderer, BlendsTheSourcesOfATriangleByTheirWeights) {
    Images images;
    const auto renderer = rendererOf(64); // 4 × 4 tiles of 16 × 16 pixels
    renderer->addKeyFrame(1, *images.of(16, 16, cv::Scalar(100, 100, 100)));
    renderer->addKeyFrame(2, *images.of(16, 16, cv::Scalar(200, 40, 0)));
    renderer->resetTexture();
    // In a tile of 16 pixels the corners lie at 1.6 and 14.4, and the slanted edge runs along x +
    // y = 16. The centre of pixel (5, 5) sums to 11 and is inside; that of (12, 12) sums to 25 and
    // is outside.
    const std::array<TextureRenderer::Point, 3> corners{{{0.1f, 0.9f}, {0.9f, 0.9f}, {0.1f, 0.1f}}};
    TextureCandidate first, second;
    first.keyFrameId = 1;
    second.keyFrameId = 2;
    first.imagePoints = second.imagePoints = corners;
    // The weights add up to 1. Blue becomes 0.75 · 100 + 0.25 · 200 = 125, green 75 + 0.25 · 40 =
    // 85 and red 75 + 0 = 75.
    first.weight = 0.75f;
    second.weight = 0.25f;
    // Key frame 1 names the tile drawn into and is also one of the sources, so pixels outside the
    // triangle keep its plain 100.
    renderer->renderTriangle(1, corners, {first, second});
    const cv::Mat &texture = renderer->getTexture();
    // Inside the triangle in tile 1, and outside it.
    EXPECT_EQ(texture.at<cv::Vec3b>(5, 5), cv::Vec3b(125, 85, 75));
    EXPECT_EQ(texture.at<cv::Vec3b>(12, 12), cv::Vec3b(100, 100, 100));
    // The atlas itself is unchanged: the next texture starts from it.
    renderer->resetTexture();
    EXPECT_EQ(texture.at<cv::Vec3b>(5, 5), cv::Vec3b(100, 100, 100));
}

} // namespace
