#ifndef ORVANTA_RECONSTRUCTION_ISO_POINT_INDEX_H
#define ORVANTA_RECONSTRUCTION_ISO_POINT_INDEX_H

// Depth samples sorted by the Morton code of their finest cell: the samples
// of any cell are one contiguous range, found by two bisections, and the
// nearest samples of a point are looked for in the few cells around it.

#include "reconstruction/iso/morton_grid.h"
#include "reconstruction/iso/sample.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace reconstruction {

class PointIndex {
public:
    // Half-open range of positions in `order`.
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t size() const { return end - begin; }
    };
    // (sample index, squared distance)
    using Neighbour = std::pair<std::uint64_t, float>;

    // Fits the grid to the samples' bounding cube (kept as it was when there
    // are none) and sorts them by code.
    void build(const std::vector<Sample> &samples);

    Range cellRange(const CellKey &cell) const;

    // Up to k samples within maxRadius of the query, looked for in the cells
    // around the query's nearest corner at the finest depth whose cells hold
    // k samples, starting from the depth of cells about startRadius wide.
    // Samples within half a cell of that depth are never missed. Fills
    // `nearest()` (unordered) and returns the depth searched.
    // `samples` are those the index was built over.
    std::int32_t findNearest(const std::vector<Sample> &samples, const Eigen::Vector3f &query, std::size_t k,
                             float startRadius, float maxRadius);

    // Whether a sample lies within `radius` of the query; stops at the
    // first one found. `samples` are those the index was built over.
    bool anyWithin(const std::vector<Sample> &samples, const Eigen::Vector3f &query, float radius);

    const MortonGrid &grid() const { return gridFit; }
    const std::vector<std::uint64_t> &order() const { return sortedOrder; }
    const std::vector<std::uint64_t> &codes() const { return sortedCodes; }
    const std::vector<Neighbour> &nearest() const { return nearestList; }

private:
    // The depth of the cells at least `width` wide (at most twice as wide).
    std::int32_t depthOfCellsAbout(float width) const;

    MortonGrid gridFit;
    std::vector<std::uint64_t> sortedOrder;
    std::vector<std::uint64_t> sortedCodes;
    std::vector<Neighbour> nearestList;
    std::vector<CellKey> candidateCells;
    // Where each cell of depth TABLE_DEPTH starts in the sorted codes (one
    // more entry for the end): ranges of cells at least that deep are then
    // bisected only within their ancestor's range, which stays in cache.
    static constexpr std::int32_t TABLE_DEPTH = 5;
    static constexpr int TABLE_SHIFT = 60 - 3 * TABLE_DEPTH;
    std::vector<std::size_t> tableStarts;
};

} // namespace reconstruction

#endif
