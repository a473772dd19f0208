#ifndef ORVANTA_RECONSTRUCTION_FUSION_VERTEX_ATTRIBUTES_H
#define ORVANTA_RECONSTRUCTION_FUSION_VERTEX_ATTRIBUTES_H

// Normal, colour and quality of a mesh vertex, read from the sample tree.

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace reconstruction {

class SampleTree;

struct VertexAttributes {
    // Towards the cameras; zero when the tree has no surface there.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // 1 where the finest cells around the vertex hold samples, less where
    // only coarser ones do, 0 where none does.
    float quality = 0.0f;
    // Red, green, blue.
    std::array<std::uint8_t, 3> colour{};
    // A sample lies within the larger of the minimum half cell and the half
    // edge of the deepest cell holding the vertex. Without one the vertex is
    // where the field meets space no sample reached (behind a wall, past the
    // rim of what was seen), not on a seen surface.
    bool supported = false;
};

// `minHalfCell`: cells with a smaller half edge take colour from their
// samples, coarser ones from their mean colour.
VertexAttributes vertexAttributes(const Eigen::Vector3f &vertex, SampleTree &tree, float minHalfCell);

} // namespace reconstruction

#endif
