/*
 * Packs key-frame images into tiles of `atlas` and composes the texture in `output`, a second
 * image with the same layout. New images go into `atlas`, and resetTexture copies them over;
 * blended triangles and colour blocks are drawn into `output`, so the next reset wipes them and
 * blending reads unblended pixels. A growth leaves the former layout in `output` and changes
 * texture coordinates, so addKeyFrame and reserveColorBlocks come before resetTexture, and that
 * before coordinates are taken and triangles drawn.
 */
#include "reconstruction/texture/texture_renderer.h"

#include "reconstruction/texture/atlas_layout.h"
#include "util/base/error.h"

#include "orvanta/bitmap.h"

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

cv::Vec3b reversed(const std::array<std::uint8_t, 3> &rgb) { return {rgb[2], rgb[1], rgb[0]}; }

// The fourth pixel of a 2 × 2 colour block: the mean of its two neighbours,
// each halved and rounded first.
void fillFourthPixel(cv::Mat &image, int x, int y) {
    const cv::Vec3b &right = image.at<cv::Vec3b>(y, x + 1);
    const cv::Vec3b &below = image.at<cv::Vec3b>(y + 1, x);
    cv::Vec3b &fourth = image.at<cv::Vec3b>(y + 1, x + 1);
    for (int c = 0; c < 3; ++c) {
        // Two neighbours of 255 give 128 + 128 = 256, which saturate_cast holds at 255 where a
        // plain conversion would wrap to 0.
        fourth[c] = cv::saturate_cast<std::uint8_t>(cvRound(right[c] * 0.5) + cvRound(below[c] * 0.5));
    }
}

// The image as three 8-bit channels, blue, green, red, in the given buffer.
// The engine's colour bitmaps hold red, green, blue (a bitmap of another
// implementation may say it holds blue, green, red).
void toThreeChannels(const cv::Mat &image, orvanta::ColorFormat format, cv::Mat &converted) {
    if (image.depth() != CV_8U) util::throwError("texture images must have 8-bit channels");
    // A colour block takes 2 × 2 pixels of a tile.
    if (image.cols < 2 || image.rows < 2) {
        util::throwError("texture images must be at least 2 x 2 pixels, got %d x %d", image.cols, image.rows);
    }
    switch (image.channels()) {
    case 3: {
        if (format == orvanta::ColorFormat::RGB) {
            cv::cvtColor(image, converted, cv::COLOR_RGB2BGR);
        } else {
            image.copyTo(converted);
        }
        break;
    }
    case 1: cv::cvtColor(image, converted, cv::COLOR_GRAY2BGR); break;
    case 4:
        cv::cvtColor(image, converted, format == orvanta::ColorFormat::RGBA ? cv::COLOR_RGBA2BGR : cv::COLOR_BGRA2BGR);
        break;
    default: util::throwError("invalid channels");
    }
}

class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(const TextureRendererSettings &settings) : settings(settings) {}

    void addKeyFrame(std::int32_t keyFrameId, const orvanta::Bitmap &image) override {
        // Converted before any slot is taken, so that a refused image
        // changes nothing.
        toThreeChannels(const_cast<orvanta::Bitmap &>(image).asOpenCV(false), image.getColorFormat(), conversion);
        std::int32_t slot = 0;
        const auto known = slots.find(keyFrameId);
        if (known != slots.end()) {
            slot = known->second;
        } else if (freeSlots.empty()) {
            // An empty grid meets this condition as 0 >= 0, so the first image comes here to size
            // the atlas. It skips canGrow, which would divide by zero.
            if (std::int64_t(tilesUsed) >= std::int64_t(grid.n) * grid.n) {
                if (grid.n != 0 && !canGrow()) util::throwError("the texture atlas has no room for another key frame");
                grow(&conversion);
            }
            slot = tilesUsed++;
        } else {
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        slots[keyFrameId] = slot;
        const cv::Rect tile = tileRect(slot);
        // A view into the atlas: copyTo and resize write through it because size and type already
        // match, so nothing is reallocated.
        cv::Mat target = atlas(tile);
        // Scaled whenever the size differs from the tile's: an image of
        // another size than the first would otherwise overflow its tile.
        if (conversion.size() == tile.size()) {
            conversion.copyTo(target);
        } else {
            cv::resize(conversion, target, tile.size(), 0.0, 0.0, cv::INTER_LINEAR);
        }
    }

    void removeKeyFrame(std::int32_t keyFrameId) override {
        const auto it = slots.find(keyFrameId);
        if (it == slots.end()) return;
        freeSlots.push_back(it->second);
        slots.erase(it);
    }

    Point toAtlasUv(std::int32_t keyFrameId, const Point &imagePoint) const override {
        if (keyFrameId == 0) return {0.0f, 0.0f};
        const auto it = slots.find(keyFrameId);
        if (it == slots.end()) util::throwError("key frame %d has no texture tile", keyFrameId);
        const cv::Point tile = tileOfSlot(it->second, grid);
        const float n = float(grid.n);
        // The tile's row counts from the top, so v is flipped into the tile and back. With n = 4,
        // tile (1, 2) and point (0.5, 0.25) this gives u = 1.5 / 4 = 0.375 and v = 1 - 2.75 / 4 =
        // 0.3125. The divisor is the current n, so results from before a growth no longer fit.
        return {(float(tile.x) + imagePoint[0]) / n, 1.0f - (1.0f - imagePoint[1] + float(tile.y)) / n};
    }

    void resetTexture() override {
        tileCounter = 0;
        blockCounter = 0;
        if (grid.n != 0) atlas.copyTo(output);
    }

    void reserveColorBlocks(std::int32_t count) override {
        if (count <= 0 || grid.n == 0) return;
        const std::int64_t freeTiles = std::int64_t(grid.n) * grid.n + std::int64_t(freeSlots.size()) - tilesUsed;
        // Without room to grow, the blocks that do not fit land at (0, 0).
        if (blocksPerTile() * freeTiles < count && canGrow()) grow(nullptr);
    }

    void renderTriangle(std::int32_t primaryKeyFrameId, const std::array<Point, 3> &primaryPoints,
                        const std::vector<TextureCandidate> &sources) override {
        if (grid.n == 0 || output.empty()) return;
        if (colorPatch.empty()) colorPatch.create(2, 2, CV_8UC3);
        for (int i = 0; i < 3; ++i) {
            // atlasPixel clamps to the last pixel, which keeps the bounding rectangle inside the
            // image; output(rect) and atlas(sourceRect) need that.
            destination[i] = atlasPixel(toAtlasUv(primaryKeyFrameId, primaryPoints[i]), output.size());
        }
        const cv::Rect rect = cv::boundingRect(destination);
        if (rect.width <= 0 || rect.height <= 0) return;
        reserveScratch(rect.size());
        for (cv::Point2f &p : destination) p -= cv::Point2f(rect.tl());
        cv::Mat warped = warpBuffer(cv::Rect(cv::Point(), rect.size()));
        cv::Mat sum = accumulator(cv::Rect(cv::Point(), rect.size()));
        cv::Mat inside = mask(cv::Rect(cv::Point(), rect.size()));
        sum.setTo(0);
        inside.setTo(0);
        for (int i = 0; i < 3; ++i) corners[i] = cv::Point(int(destination[i].x), int(destination[i].y));
        // The mask has three channels and copyTo tests each one, so all three must be set; a
        // single 1 would let only blue through.
        cv::fillConvexPoly(inside, corners.data(), 3, cv::Scalar(1, 1, 1), cv::LINE_8, 0);

        for (const TextureCandidate &s : sources) {
            for (int i = 0; i < 3; ++i) {
                colorPatch.at<cv::Vec3b>(i / 2, i % 2) = reversed(s.vertexColors[std::size_t(i)]);
                patchPoints[i] = cv::Point2f(float(i % 2), float(i / 2));
                // A colour-only source has id 0, for which toAtlasUv gives (0, 0): its three
                // points fall on the bottom-left pixel, and the 1 x 1 rectangle passes the size
                // check below.
                sourcePoints[i] =
                    atlasPixel(toAtlasUv(std::int32_t(s.keyFrameId), s.imagePoints[std::size_t(i)]), output.size());
            }
            fillFourthPixel(colorPatch, 0, 0);
            const cv::Rect sourceRect = cv::boundingRect(sourcePoints);
            if (sourceRect.width < 1 || sourceRect.height < 1) {
                util::warn("empty src rect\n");
                return;
            }
            for (cv::Point2f &p : sourcePoints) p -= cv::Point2f(sourceRect.tl());
            // Both point sets are relative to their own rectangles, matching the views that
            // warpAffine reads and writes. The transform maps source to destination; warpAffine
            // inverts it itself.
            const cv::Mat transform = s.colorOnly ? cv::getAffineTransform(patchPoints, destination)
                                                  : cv::getAffineTransform(sourcePoints, destination);
            const cv::Mat patch = s.colorOnly ? colorPatch : atlas(sourceRect);
            cv::warpAffine(patch, warped, transform, warped.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                           cv::Scalar());
            // Weighting rounds to 8 bits per source: 200 at 0.6 and 100 at 0.4 add up as 120 + 40
            // = 160. Weights must sum to 1 or the triangle changes brightness.
            warped.convertTo(warped, -1, double(s.weight));
            cv::add(sum, warped, sum);
        }
        // Pixels outside the triangle keep what `output` held; an empty source list paints the
        // triangle black.
        sum.copyTo(output(rect), inside);
    }

    std::array<Point, 3> addColorTriangle(const TextureCandidate &source) override {
        std::array<Point, 3> uv{};
        if (output.empty()) return uv;
        const cv::Point block = nextColorBlock();
        const float width = float(output.cols), height = float(output.rows);
        for (int i = 0; i < 3; ++i) {
            const int x = block.x + i % 2, y = block.y + i / 2;
            output.at<cv::Vec3b>(y, x) = reversed(source.vertexColors[std::size_t(i)]);
            // Coordinates name pixel centres, hence the 0.5. In a 100 x 100 texture, block (10,
            // 20) gives a = (0.105, 0.795), b = (0.115, 0.795) and c = (0.105, 0.785).
            uv[std::size_t(i)] = {(float(x) + 0.5f) / width, 1.0f - (float(y) + 0.5f) / height};
        }
        fillFourthPixel(output, block.x, block.y);
        return uv;
    }

    const cv::Mat &getTexture() const override { return output; }

private:
    int tileWidth() const { return atlas.cols / grid.n; }
    int tileHeight() const { return atlas.rows / grid.n; }
    std::int64_t blocksPerTile() const { return std::int64_t(tileWidth() / 2) * (tileHeight() / 2); }

    cv::Rect tileRect(std::int32_t slot) const {
        const cv::Point tile = tileOfSlot(slot, grid);
        return {tile.x * tileWidth(), tile.y * tileHeight(), tileWidth(), tileHeight()};
    }

    // Tiles of at least 2 × 2 pixels after one more growth.
    bool canGrow() const { return tileWidth() >= 4 && tileHeight() >= 4; }

    // The first growth sizes the atlas for `image`; later ones double the grid
    // at the same pixel size, shrinking the old content into the top-left
    // quarter so that every tile keeps its grid position.
    void grow(const cv::Mat *image) {
        if (grid.n == 0) {
            if (!image) return;
            const int larger = std::max(image->rows, image->cols);
            if (larger >= settings.maxAtlasSize) util::throwInternalError(50);
            // The longer side decides, so neither atlas side exceeds the limit: 1920 x 1080 at
            // 8192 gives n = 4 and 7680 x 4320 pixels.
            grid.n = settings.maxAtlasSize / larger;
            atlas = cv::Mat::zeros(grid.n * image->rows, grid.n * image->cols, CV_8UC3);
            output = atlas.clone();
            return;
        }
        grid.level *= 2;
        grid.n *= 2;
        // `output` is the resize target, so its texture is lost; the swap makes it the atlas and
        // leaves the old atlas in `output`. In the example above n becomes 8 with tiles of 960 x
        // 540.
        output.setTo(0);
        const cv::Rect quarter(0, 0, output.cols / 2, output.rows / 2);
        cv::Mat target = output(quarter);
        cv::resize(atlas, target, quarter.size(), 0.0, 0.0, cv::INTER_LINEAR);
        std::swap(atlas, output);
        if (atlas.size() != output.size()) output = atlas.clone();
    }

    // The counter moves before use: the first block after resetTexture is
    // block 1 of the first free tile.
    cv::Point nextColorBlock() {
        if (grid.n == 0) return {0, 0};
        if (blockCounter + 1 >= blocksPerTile()) {
            ++tileCounter;
            blockCounter = 0;
        } else {
            ++blockCounter;
        }
        const std::int64_t freeCount = std::int64_t(freeSlots.size());
        // Freed tiles come first, then those never used: with two free slots and tilesUsed = 10,
        // counters 0, 1, 2 give freeSlots[0], freeSlots[1] and slot 10. The tiles are only
        // borrowed in `output`; adding or removing a key frame between blocks can shift this
        // mapping.
        const std::int64_t slot = tileCounter < freeCount ? freeSlots[std::size_t(tileCounter)]
                                                          : tileCounter - freeCount + tilesUsed;
        if (slot >= std::int64_t(grid.n) * grid.n) return {0, 0};
        const cv::Point tile = tileOfSlot(std::int32_t(slot), grid);
        // At least 1, because images are refused below 2 x 2 pixels and canGrow wants 4 before
        // halving; zero would break the divisions below. Blocks run row by row: with half = 480,
        // block 481 starts at pixel (2, 2) of the tile.
        const int half = tileWidth() / 2;
        return {tileWidth() * tile.x + 2 * int(blockCounter % half),
                tileHeight() * tile.y + 2 * int(blockCounter / half)};
    }

    void reserveScratch(cv::Size size) {
        if (!warpBuffer.empty() && warpBuffer.cols >= size.width && warpBuffer.rows >= size.height) return;
        const cv::Size former = warpBuffer.empty() ? cv::Size(1, 1) : warpBuffer.size();
        warpBuffer.create(std::max(former.height, size.height), std::max(former.width, size.width), CV_8UC3);
        accumulator = warpBuffer.clone();
        mask.create(warpBuffer.size(), CV_8UC3);
    }

    const TextureRendererSettings settings;
    AtlasGrid grid;
    // Slots handed out so far, never lowered by a removal. Each slot below it belongs to a key
    // frame in `slots` or waits in `freeSlots`.
    std::int32_t tilesUsed = 0;
    absl::flat_hash_map<std::int32_t, std::int32_t> slots;
    std::vector<std::int32_t> freeSlots;
    cv::Mat atlas, output;
    std::int64_t tileCounter = 0, blockCounter = 0;
    cv::Mat conversion, colorPatch, warpBuffer, accumulator, mask;
    std::array<cv::Point2f, 3> destination{}, patchPoints{}, sourcePoints{};
    std::array<cv::Point, 3> corners{};
};

} // namespace

std::unique_ptr<TextureRenderer> TextureRenderer::create(const TextureRendererSettings &settings) {
    return std::make_unique<TextureRendererImpl>(settings);
}

} // namespace reconstruction
