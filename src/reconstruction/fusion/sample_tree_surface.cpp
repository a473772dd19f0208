// The implicit surface of the sample tree: values at corners, surface points
// and normals near any point, and the callbacks the extraction walks.

#include "reconstruction/fusion/sample_tree.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace reconstruction {

// Signed distance at a corner, positive towards the cameras. Plane mode averages the distances to
// the planes of the supported cells around it, the other mode fits the nearest samples, and both
// fall back to the fused cell values when they lack support.
float SampleTree::cornerValue(std::uint64_t cornerCode, std::int32_t depth) {
    const Eigen::Vector3f x = keyGrid.position(mortonDecode(cornerCode), MORTON_DEPTH, 0.0f);
    cellsAroundCorner(mortonDecode(cornerCode), depth, scratchCells);
    if (scratchCells.empty()) return 0.5f;
    float sumValue = 0.0f, sumWeight = 0.0f, cs = 1.0f, acc = 0.0f, total = 0.0f;
    int supported = 0;
    for (const CellKey &key : scratchCells) {
        const CellData *cell = findCell(key);
        if (!cell) continue;
        sumValue += cell->value;
        sumWeight += cell->weight;
        cs = cellEdge(depth);
        if (cell->lowSupport) continue;
        ++supported;
        if (settings.planeMode) {
            const float count = float(cell->samples.size());
            // Cell normals point into the surface, hence the minus. A corner 0.1 in front of the
            // plane of a cell with 20 samples adds 2 to acc and 20 to total, which alone would
            // give 0.1.
            acc -= (x - cell->position).dot(cell->normal) * count;
            total += count;
        }
    }
    if (supported > 0) {
        if (settings.planeMode) {
            // A single supported cell is not enough for the plane average; the corner then takes
            // its value from the fused distances below.
            if (supported >= 2) return acc / total;
        } else {
            Fit fit;
            if (fitNeighbourhood(x, cs, fit)) return -(x - fit.position).dot(fit.normal);
        }
    }
    // The plain sum of values: the weights only tell whether any cell is there.
    return sumWeight > 0.0f ? sumValue / sumWeight : 0.5f * cs;
}

// Gaussian-weighted mean of the nearest samples' positions and normals. The fit is left untouched
// on failure, so callers must check the result before reading it.
bool SampleTree::fitNeighbourhood(const Eigen::Vector3f &x, float cellEdgeLength, Fit &fit) {
    const std::size_t k = settings.neighbourhoodSize;
    const float sigma = cellEdgeLength / 2.0f;
    index->findNearest(*samples, x, k, cellEdgeLength / 4.0f, 2.0f * cellEdgeLength);
    Eigen::Vector3f position = Eigen::Vector3f::Zero(), normal = Eigen::Vector3f::Zero();
    float sum = 0.0f;
    std::size_t count = 0;
    for (const PointIndex::Neighbour &neighbour : index->nearest()) {
        const Sample &sample = (*samples)[neighbour.first];
        // The neighbour's second field is used as a squared distance: for an edge of 0.2, sigma is
        // 0.1, and a value of 0.01 weighs exp(-0.5), about 0.61.
        const float g = std::exp(-0.5f * neighbour.second / (sigma * sigma));
        position += g * sample.position;
        normal += g * sample.normal;
        sum += g;
        ++count;
    }
    // Fewer than the full k neighbours means too sparse a region to fit; the negated comparison
    // also rejects a NaN sum.
    if (!(sum > 0.0f) || count < k) return false;
    fit.position = position / sum;
    fit.normal = normal / sum;
    return true;
}

bool SampleTree::hasSampleWithin(const Eigen::Vector3f &p, float reach) { return index->anyWithin(*samples, p, reach); }

// Tries depths from fine to coarse and answers from the first that has supported cells near p.
// When none has, the output keeps its old contents and the result is false.
bool SampleTree::surfaceAt(const Eigen::Vector3f &p, SurfacePoint &surface) {
    for (std::int32_t depth = domain.maxDepth; depth >= 0; --depth) {
        const GridCoordinates corner = keyGrid.cornerCoordinates(p, depth);
        // Skips depths at which no cell has this corner; an absent corner gives -1 and is skipped
        // at every depth.
        if (cornerDepth(mortonEncode(corner)) < depth) continue;
        const float edge = cellEdge(depth);
        Eigen::Vector3f n = Eigen::Vector3f::Zero(), q = Eigen::Vector3f::Zero();
        float sum = 0.0f;
        cellsAroundCorner(corner, depth, scratchCells);
        for (const CellKey &key : scratchCells) {
            const CellData *cell = findCell(key);
            if (!cell || cell->lowSupport) continue;
            // The weight falls linearly to zero one edge from the cell's centre: with an edge of
            // 0.2, a distance of 0.05 gives 0.75, and 20 samples make that 15.
            const float t = 1.0f - maxAxisDistance(p, cellCentre(key)) / edge;
            if (t <= 0.0f) continue;
            const float w = t * float(cell->samples.size());
            // Subtracting turns the cells' inward normals towards the cameras, the direction that
            // SurfacePoint promises.
            n -= w * cell->normal;
            q += w * cell->position;
            sum += w;
        }
        if (sum == 0.0f) continue;
        Fit fit;
        // The fit replaces the cell averages when it succeeds, and otherwise they stand in for it.
        if (!settings.planeMode && fitNeighbourhood(p, edge, fit)) {
            Eigen::Vector3f normal = -fit.normal;
            const float largest = normal.cwiseAbs().maxCoeff();
            if (largest > 0.0f) normal /= largest;
            const float length = normal.norm();
            surface.normal = length > 0.0f ? Eigen::Vector3f(normal / length) : normal;
            surface.position = fit.position;
            return true;
        }
        const float length = n.norm();
        surface.normal = length > 0.0f ? Eigen::Vector3f(n / length) : n;
        surface.position = q / sum;
        return true;
    }
    return false;
}

bool SampleTree::shouldSubdivide(const SampleTree::CellInfo &info, const std::array<float, 8> &) {
    // Cell keys hold coordinates in units of the finest grid, so those of a coarser cell are
    // scaled up: two levels above MORTON_DEPTH, x = 3 becomes 12.
    const int shift = MORTON_DEPTH - info.depth;
    const GridCoordinates k{std::uint32_t(info.x) << shift, std::uint32_t(info.y) << shift,
                            std::uint32_t(info.z) << shift};
    const CellData *cell = findCell(CellKey{mortonEncode(k), info.depth});
    if (cell) return cell->hasChildren;
    util::warn("should not happen");
    return false;
}

float SampleTree::sampleValue(const SampleTree::Vec3 &position) {
    const std::uint64_t code =
        mortonEncode(keyGrid.cornerCoordinates(Eigen::Vector3f(position[0], position[1], position[2]), MORTON_DEPTH));
    const std::int32_t depth = cornerDepth(code);
    // The recorded depth is used, not that of the asking cell, so neighbouring cells of different
    // sizes get the same value at a shared corner.
    if (depth >= 0) return cornerValue(code, depth);
    util::warn("should not happen (vertex not found)");
    return 1.0f;
}

} // namespace reconstruction
