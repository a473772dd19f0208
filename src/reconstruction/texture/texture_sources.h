#ifndef ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_SOURCES_H
#define ORVANTA_RECONSTRUCTION_TEXTURE_TEXTURE_SOURCES_H

// Which key-frame colour images can texture one triangle, and the triangle's
// final source list. The search for the key frames worth trying (those whose
// samples lie near the triangle) belongs to the reconstruction; these are the
// per-triangle tests and the weighting.

#include "reconstruction/texture/texture_candidate.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace reconstruction {

// A key frame as a texture source.
struct TextureKeyFrame {
    std::uint32_t id = 0;
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    // The pixel of a point in camera coordinates; false when the camera
    // cannot image it.
    std::function<bool(const Eigen::Vector3d &point, Eigen::Vector2d &pixel)> project;
};

// The triangle's corners a, b, c and the normal of corner a.
struct TextureTriangle {
    std::array<Eigen::Vector3f, 3> corners;
    Eigen::Vector3f firstNormal = Eigen::Vector3f::Zero();
};

// False when the face normal points against the normal of corner a: such a
// triangle takes no image source.
bool facesItsFirstNormal(const TextureTriangle &triangle);

// Appends, for each key frame in order, a candidate when the key frame sees
// the triangle's centroid in front of it, faces the triangle and images all
// three corners inside the colour image of `width` × `height` pixels. The
// weight favours key frames that look at the triangle head-on, from near and
// near their optical axis.
void appendImageCandidates(const TextureTriangle &triangle, const std::vector<const TextureKeyFrame *> &keyFrames,
                           int width, int height, std::vector<TextureCandidate> &out);

struct TextureSourceSettings {
    // Triangles no image sees are textured with their vertex colours.
    bool colorFallback = false;
    // Blend all of a triangle's images instead of taking the best one.
    bool blending = true;
};

// Appends the sources of `triangle` given its candidates sorted best first
// (as the UV mapper hands them out) and the red, green, blue of its corners.
// Blended weights are scaled to sum to 1.
void appendTriangleSources(std::uint64_t triangle, const std::vector<TextureCandidate> &candidates,
                           const std::array<std::array<std::uint8_t, 3>, 3> &vertexColors,
                           const TextureSourceSettings &settings, std::vector<TriangleSource> &out);

} // namespace reconstruction

#endif
