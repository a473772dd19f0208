#ifndef ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_RENDERER_H
#define ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_RENDERER_H

// Keeps the colour images of the current key frames in one large image (the
// key-frame atlas, one tile per key frame) and renders from it the mesh's
// output texture: a copy of the atlas in which triangles with several image
// sources are blended from all of them, and into which triangles without an
// image write their vertex colours as 2 × 2 pixel blocks. Texture
// coordinates point into the output texture, origin at its lower-left corner.
//
// The atlas and the texture hold blue, green, red (the mesh export swaps
// them back): red, green, blue images and vertex colours enter with their
// bytes reversed. Calls within one reconstruction: addKeyFrame for new
// key frames, reserveColorBlocks, resetTexture, per triangle toAtlasUv or
// addColorTriangle and renderTriangle, getTexture, removeKeyFrame.

#include "reconstruction/texture/texture_candidate.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvanta {
class Bitmap;
}

namespace reconstruction {

struct TextureRendererSettings {
    // Pixels per side of the atlas at most; the first image must be smaller.
    std::int32_t maxAtlasSize = 8192;
};

class TextureRenderer {
public:
    using Point = std::array<float, 2>;

    static std::unique_ptr<TextureRenderer> create(const TextureRendererSettings &settings);
    virtual ~TextureRenderer() = default;

    // Copies the image (1, 3 or 4 channels of 8 bits) into a tile of its own;
    // a key frame added again gets its tile rewritten. The first image fixes
    // the tile size; other sizes are scaled to the tile.
    virtual void addKeyFrame(std::int32_t keyFrameId, const orvanta::Bitmap &image) = 0;
    // Frees the key frame's tile for the next key frame; unknown ids are
    // ignored.
    virtual void removeKeyFrame(std::int32_t keyFrameId) = 0;
    // The texture coordinate of a point of the key frame's image (as in
    // TextureCandidate); (0, 0) for id 0.
    virtual Point toAtlasUv(std::int32_t keyFrameId, const Point &imagePoint) const = 0;
    // Starts a new output texture from the atlas.
    virtual void resetTexture() = 0;
    // Makes room for that many colour-only triangles, growing the atlas once
    // when the free tiles are too few.
    virtual void reserveColorBlocks(std::int32_t count) = 0;
    // Blends the triangle's sources (weights summing to 1) into the output
    // texture over the triangle's place in the primary source's tile.
    virtual void renderTriangle(std::int32_t primaryKeyFrameId, const std::array<Point, 3> &primaryPoints,
                                const std::vector<TextureCandidate> &sources) = 0;
    // Writes the colours of a colour-only source into the next 2 × 2 block and
    // returns the texture coordinates of its corners.
    virtual std::array<Point, 3> addColorTriangle(const TextureCandidate &source) = 0;
    // Eight-bit, three channels; empty before the first image.
    virtual const cv::Mat &getTexture() const = 0;
};

} // namespace reconstruction

#endif
