/*
 * Gathers a mesh vertex's normal, support, quality and colour from the sample tree. It walks from
 * the finest depth to coarser ones and stops at the first that yields a colour; quality is settled
 * at the first depth with samples or colour near the vertex, which may be a finer one.
 */
#include "reconstruction/fusion/vertex_attributes.h"

#include "reconstruction/fusion/sample_tree.h"

#include <algorithm>
#include <vector>

namespace reconstruction {

VertexAttributes vertexAttributes(const Eigen::Vector3f &vertex, SampleTree &tree, float minHalfCell) {
    VertexAttributes attributes;
    SampleTree::SurfacePoint surface;
    if (tree.surfaceAt(vertex, surface)) attributes.normal = surface.normal;
    const std::int32_t cellDepth = tree.deepestCellDepth(vertex);
    // With no cell at the vertex the reach falls back to `minHalfCell`.
    const float reach = std::max(minHalfCell, cellDepth >= 0 ? 0.5f * tree.cellEdge(cellDepth) : 0.0f);
    attributes.supported = tree.hasSampleWithin(vertex, reach);
    std::vector<CellKey> around;
    bool qualitySet = false;
    for (std::int32_t depth = tree.maxDepth(); depth >= 0; --depth) {
        const GridCoordinates corner = tree.grid().cornerCoordinates(vertex, depth);
        if (tree.cornerDepth(mortonEncode(corner)) < depth) continue;
        const float cs = tree.cellEdge(depth);
        const bool fine = cs * 0.5f < minHalfCell;
        Eigen::Vector3f colour = Eigen::Vector3f::Zero();
        float weights = 0.0f;
        bool sampled = false;
        cellsAroundCorner(corner, depth, around);
        for (const CellKey &key : around) {
            const CellData *cell = tree.findCell(key);
            if (!cell) continue;
            if (fine) {
                for (std::size_t at = cell->samples.begin; at < cell->samples.end; ++at) {
                    const Sample &sample = tree.indexedSample(at);
                    // The weight falls linearly to 0 at half a cell edge: with `cs` 0.02 and a
                    // distance of 0.005 it is 1 - 0.005 / 0.01 = 0.5.
                    const float t = 1.0f - maxAxisDistance(vertex, sample.position) / (cs * 0.5f);
                    if (t <= 0.0f) continue;
                    sampled = true;
                    // A black sample counts as uncoloured: it supports the quality but must not
                    // darken the mean.
                    if (sample.color.squaredNorm() <= 0.0f) continue;
                    const float w = t / sample.distance;
                    colour += w * sample.color;
                    weights += w;
                }
            } else {
                const Eigen::Vector3f cellColour =
                    Eigen::Vector3f(cell->colour[0], cell->colour[1], cell->colour[2]) / 255.0f;
                const float t = 1.0f - maxAxisDistance(vertex, tree.cellCentre(key)) / cs;
                if (t <= 0.0f) continue;
                sampled = sampled || cell->samples.size() > 0;
                if (cellColour.squaredNorm() <= 0.0f) continue;
                const float w = t * cell->weight;
                colour += w * cellColour;
                weights += w;
            }
        }
        // The quality tells how finely the surface was sampled there, colour
        // or not: uncoloured clouds would otherwise score every face 0.
        if ((sampled || weights > 0.0f) && !qualitySet) {
            // With `minHalfCell` 0.01, an edge of 0.02 gives 1.25, capped to 1, and an edge of 0.1
            // gives 0.25.
            attributes.quality = std::min(1.0f, 2.5f * minHalfCell / cs);
            qualitySet = true;
        }
        // Without any colour the walk goes on to coarser cells; if none has one, the colour stays
        // black.
        if (!(weights > 0.0f)) continue;
        colour /= weights;
        attributes.colour = colourBytes(colour);
        break;
    }
    return attributes;
}

} // namespace reconstruction
