/*
 * Rates key frames as image sources for one triangle, then turns the rated list into the sources
 * to render. appendImageCandidates emits candidates in key-frame order with raw weights;
 * appendTriangleSources needs them sorted best first and sets the final weights.
 * facesItsFirstNormal is a separate test that neither of the two repeats.
 */
#include "reconstruction/texture/texture_sources.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace reconstruction {
namespace {

Eigen::Vector3d transformed(const Eigen::Matrix4d &worldToCamera, const Eigen::Vector3f &point) {
    const Eigen::Vector4d p = worldToCamera * point.cast<double>().homogeneous();
    return p.head<3>() / p.w();
}

} // namespace

bool facesItsFirstNormal(const TextureTriangle &triangle) {
    const auto &[a, b, c] = triangle.corners;
    const Eigen::Vector3f faceNormal = (b - a).cross(c - a).normalized();
    // A corner normal left at zero gives 0 and counts as facing.
    return triangle.firstNormal.dot(faceNormal) >= 0.0f;
}

void appendImageCandidates(const TextureTriangle &triangle, const std::vector<const TextureKeyFrame *> &keyFrames,
                           int width, int height, std::vector<TextureCandidate> &out) {
    const Eigen::Vector3f centroid = (triangle.corners[0] + triangle.corners[1] + triangle.corners[2]) / 3.0f;
    for (const TextureKeyFrame *keyFrame : keyFrames) {
        const Eigen::Matrix4d &worldToCamera = keyFrame->worldToCamera;
        const Eigen::Vector3d inCamera = transformed(worldToCamera, centroid);
        const double distance = inCamera.norm();
        // The negated comparison also skips a distance that is NaN.
        if (inCamera.z() < 0.0 || !(distance > 0.0)) continue;
        const Eigen::Vector3d direction = inCamera / distance;
        const Eigen::Vector3d normal = worldToCamera.topLeftCorner<3, 3>() * triangle.firstNormal.cast<double>();
        // direction.z() is the cosine of the angle to the optical axis. A triangle seen head-on
        // along the axis has facing 1 and, at distance 3, weight 1 / 4 = 0.25; tilted by 60
        // degrees it gets 0.125. Adding 1 to the distance bounds the weight of very near
        // triangles.
        const double facing = -normal.dot(direction) * direction.z();
        if (!(facing > 0.0)) continue;

        TextureCandidate candidate;
        candidate.keyFrameId = keyFrame->id;
        candidate.weight = float(facing / (distance + 1.0));
        bool inside = true;
        for (std::size_t i = 0; i < 3 && inside; ++i) {
            Eigen::Vector2d pixel;
            inside = keyFrame->project(transformed(worldToCamera, triangle.corners[i]), pixel) && pixel.x() >= 0.0 &&
                     pixel.x() < double(width) && pixel.y() >= 0.0 && pixel.y() < double(height);
            candidate.imagePoints[i] = {float(pixel.x() / double(width)), float(1.0 - pixel.y() / double(height))};
        }
        if (inside) out.push_back(candidate);
    }
}

void appendTriangleSources(std::uint64_t triangle, const std::vector<TextureCandidate> &candidates,
                           const std::array<std::array<std::uint8_t, 3>, 3> &vertexColors,
                           const TextureSourceSettings &settings, std::vector<TriangleSource> &out) {
    if (candidates.empty()) {
        if (!settings.colorFallback) return;
        TriangleSource source;
        source.triangle = triangle;
        source.candidate.vertexColors = vertexColors;
        source.candidate.colorOnly = true;
        source.candidate.weight = 1.0f;
        out.push_back(source);
        return;
    }
    if (!settings.blending || candidates.front().colorOnly) {
        TriangleSource source{triangle, candidates.front()};
        // The renderer multiplies pixels by the weight, so a lone source needs 1 to keep its
        // brightness.
        source.candidate.weight = 1.0f;
        out.push_back(source);
        return;
    }
    float sum = 0.0f;
    for (const TextureCandidate &c : candidates) sum += c.weight;
    // Weights 0.3 and 0.1 become 0.75 and 0.25; the lower bound avoids dividing by zero.
    const float scale = 1.0f / std::max(sum, 1e-10f);
    for (const TextureCandidate &c : candidates) {
        TriangleSource source{triangle, c};
        source.candidate.weight *= scale;
        out.push_back(source);
    }
}

} // namespace reconstruction
