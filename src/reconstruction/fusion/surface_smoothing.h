#ifndef ORVANTA_RECONSTRUCTION_FUSION_SURFACE_SMOOTHING_H
#define ORVANTA_RECONSTRUCTION_FUSION_SURFACE_SMOOTHING_H

// Five passes of shrinking Laplacian smoothing over the extracted surface,
// held near the start positions and pulled towards the tree's surface.

#include "reconstruction/iso/octree.h"

#include <cstdint>
#include <vector>

namespace reconstruction {

class SampleTree;

// Each vertex's neighbours (ascending), as ranges into one list; the
// storage is kept between calls.
struct VertexAdjacency {
    std::vector<std::int64_t> neighbours;
    // Vertex i's neighbours are neighbours[begin[i]] … neighbours[begin[i + 1] - 1].
    std::vector<std::size_t> begin;

    void build(const isoOctree::Octree<float>::Surface &surface);
};

void smoothSurface(isoOctree::Octree<float>::Surface &surface, SampleTree &tree, VertexAdjacency &adjacency);

} // namespace reconstruction

#endif
