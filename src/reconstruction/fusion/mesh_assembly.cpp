// The mesh's faces: each surface triangle scored by how well its normal
// agrees with its vertices' normals and by their quality, kept above the
// minimum score. A triangle with a vertex no sample supports scores 0: it
// closes the field against unseen space, where nothing was observed.

#include "reconstruction/fusion/sync_reconstruction_impl.h"

#include "reconstruction/mesh/mesh.h"

#include <algorithm>

namespace reconstruction {

void SyncReconstructionImpl::assembleFaces(Mesh &mesh) {
    for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
        const auto &triangle = surface.triangles[i];
        const Mesh::Face face{std::uint32_t(triangle[0]), std::uint32_t(triangle[1]), std::uint32_t(triangle[2])};
        const Eigen::Vector3f &a = mesh.vertices[face[0]], &b = mesh.vertices[face[1]], &c = mesh.vertices[face[2]];
        Eigen::Vector3f normal = (b - a).cross(c - a);
        const float length = normal.norm();
        if (length > 0.0f) normal /= length;
        float agreement = 0.0f;
        float quality = 0.0f;
        bool supported = true;
        for (std::uint32_t v : face) {
            agreement = std::max(agreement, std::min(1.0f, 2.0f * normal.dot(attributes[v].normal)));
            quality += attributes[v].quality / 3.0f;
            supported = supported && attributes[v].supported;
        }
        const float score = supported ? agreement * quality : 0.0f;
        bool keep = score > settings.minTriangleScore;
        if (texturer) keep = texturer->textureTriangle(i, keep, mesh);
        if (!keep) continue;
        const auto normalIndex = std::uint32_t(mesh.normals.size());
        mesh.normals.push_back(normal);
        mesh.faceVertices.push_back(face);
        mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
        mesh.faceColors.push_back(face);
        mesh.faceScores.push_back(score);
    }
}

} // namespace reconstruction
