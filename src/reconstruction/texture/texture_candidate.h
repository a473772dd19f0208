#ifndef ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_CANDIDATE_H
#define ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_CANDIDATE_H

// The image sources of one mesh triangle: which key-frame colour image
// textures it, where its corners fall in that image and how much that image
// contributes.

#include <array>
#include <cstdint>
#include <vector>

namespace reconstruction {

struct TextureCandidate {
    // 0 for a colour-only source.
    std::uint32_t keyFrameId = 0;
    // Corners a, b, c in the key frame's colour image as (column / width,
    // 1 − row / height): origin at the image's lower-left corner.
    std::array<std::array<float, 2>, 3> imagePoints{};
    // Red, green, blue of the corners; read only by colour-only sources.
    std::array<std::array<std::uint8_t, 3>, 3> vertexColors{};
    // The source is the three vertex colours, not an image.
    bool colorOnly = false;
    float weight = 0.0f;
};

// Sources are listed grouped by triangle, triangles ascending; within a
// triangle the first entry is its primary source.
struct TriangleSource {
    std::uint64_t triangle = 0;
    TextureCandidate candidate;
};

// A surface triangle as three vertex indices.
using SurfaceTriangle = std::array<std::int64_t, 3>;

} // namespace reconstruction

#endif
