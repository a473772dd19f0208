/*
 * Sorts samples along a Morton curve so that the samples of a cell sit side by side, then answers
 * proximity queries by scanning a few such ranges. A call to build fits the grid, fills the
 * parallel arrays sortedOrder and sortedCodes and derives a coarse start table from them. Both
 * searches pick a depth from a width, collect candidate cells and look each up through cellRange.
 * They share candidateCells as scratch, so one index cannot serve two searching threads at once.
 */
#include "reconstruction/iso/point_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace reconstruction {
namespace {

bool nearerNeighbour(const PointIndex::Neighbour &a, const PointIndex::Neighbour &b) { return a.second < b.second; }

} // namespace

void PointIndex::build(const std::vector<Sample> &samples) {
    sortedOrder.clear();
    sortedCodes.clear();
    nearestList.clear();
    if (samples.empty()) return;
    Eigen::Vector3f low = samples.front().position, high = low;
    for (const Sample &s : samples) {
        low = low.cwiseMin(s.position);
        high = high.cwiseMax(s.position);
    }
    gridFit.centre = (low + high) / 2.0f;
    // The small addition keeps the edge above zero when all samples share one position.
    gridFit.edge = (high - low).maxCoeff() + 1e-6f;

    std::vector<std::uint64_t> unsortedCodes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        unsortedCodes[i] = mortonEncode(gridFit.cellCoordinates(samples[i].position, MORTON_DEPTH));
    }
    sortedOrder.resize(samples.size());
    std::iota(sortedOrder.begin(), sortedOrder.end(), std::uint64_t(0));
    // Sorts indices, not samples: sortedOrder[i] leads back to the sample behind sortedCodes[i].
    std::sort(sortedOrder.begin(), sortedOrder.end(),
              [&unsortedCodes](std::uint64_t a, std::uint64_t b) { return unsortedCodes[a] < unsortedCodes[b]; });
    sortedCodes.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) sortedCodes[i] = unsortedCodes[sortedOrder[i]];

    const std::size_t tableCells = std::size_t(1) << (3 * TABLE_DEPTH);
    tableStarts.assign(tableCells + 1, 0);
    std::size_t at = 0;
    // In one forward pass, each entry becomes the first position whose leading 15 code bits are
    // not below the cell number. An empty cell gets the same start as the next one, and the extra
    // last entry equals the sample count.
    for (std::size_t cell = 0; cell <= tableCells; ++cell) {
        while (at < sortedCodes.size() && (sortedCodes[at] >> TABLE_SHIFT) < cell) ++at;
        tableStarts[cell] = at;
    }
}

PointIndex::Range PointIndex::cellRange(const CellKey &cell) const {
    if (sortedCodes.empty()) return {};
    const std::size_t tableCell = std::size_t(cell.code >> TABLE_SHIFT);
    if (cell.depth <= TABLE_DEPTH) {
        // A shallow cell covers a run of table cells, 2^6 = 64 of them at depth 3, so its range
        // needs no bisection.
        const std::size_t span = std::size_t(1) << (3 * (TABLE_DEPTH - cell.depth));
        return {tableStarts[tableCell], tableStarts[std::min(tableCell + span, tableStarts.size() - 1)]};
    }
    const int low = 60 - 3 * cell.depth;
    const std::uint64_t mask = low >= 64 ? 0 : ~((std::uint64_t(1) << low) - 1);
    const auto first = sortedCodes.begin() + std::ptrdiff_t(tableStarts[tableCell]);
    const auto last = sortedCodes.begin() + std::ptrdiff_t(tableStarts[tableCell + 1]);
    // Clearing the bits below the cell's depth keeps the codes in order, so both bounds can be
    // bisected. At depth 7, low is 39 and the upper 21 bits are compared.
    const auto begin = std::partition_point(first, last, [&](std::uint64_t c) { return (c & mask) < cell.code; });
    const auto end = std::partition_point(begin, last, [&](std::uint64_t c) { return (c & mask) <= cell.code; });
    return {std::size_t(begin - sortedCodes.begin()), std::size_t(end - sortedCodes.begin())};
}

std::int32_t PointIndex::findNearest(const std::vector<Sample> &samples, const Eigen::Vector3f &query, std::size_t k,
                                     float startRadius, float maxRadius) {
    nearestList.clear();
    std::int32_t depth = depthOfCellsAbout(startRadius);
    float radius = startRadius;
    while (true) {
        cellsAroundCorner(gridFit.cornerCoordinates(query, depth), depth, candidateCells);
        std::size_t total = 0;
        for (const CellKey &cell : candidateCells) total += cellRange(cell).size();
        if (total >= k || total == sortedCodes.size() || depth == 0) break;
        radius *= 2.0f;
        // Stopping here keeps the candidates of the current depth. From 0.1 with a maximum of 0.3,
        // the radii 0.1 and 0.2 are tried and 0.4 ends the widening.
        if (radius > maxRadius) break;
        --depth;
    }

    // Without this return, the heap branch below would read the front of an empty list.
    if (k == 0) return depth;
    const float maxSquared = maxRadius * maxRadius;
    for (const CellKey &cell : candidateCells) {
        const Range range = cellRange(cell);
        for (std::size_t at = range.begin; at < range.end; ++at) {
            const std::uint64_t index = sortedOrder[at];
            const float squared = (samples.at(index).position - query).squaredNorm();
            if (squared > maxSquared) continue;
            if (nearestList.size() < k) {
                nearestList.emplace_back(index, squared);
                // From here on the front is the farthest kept sample, which a nearer or equally
                // near one replaces.
                if (nearestList.size() == k) std::make_heap(nearestList.begin(), nearestList.end(), nearerNeighbour);
            } else if (squared <= nearestList.front().second) {
                std::pop_heap(nearestList.begin(), nearestList.end(), nearerNeighbour);
                nearestList.back() = {index, squared};
                std::push_heap(nearestList.begin(), nearestList.end(), nearerNeighbour);
            }
        }
    }
    return depth;
}

bool PointIndex::anyWithin(const std::vector<Sample> &samples, const Eigen::Vector3f &query, float radius) {
    if (sortedCodes.empty()) return false;
    // The cells around the nearest corner reach at least half a cell, here
    // at least the radius, beyond the query on every side.
    const std::int32_t depth = depthOfCellsAbout(2.0f * radius);
    cellsAroundCorner(gridFit.cornerCoordinates(query, depth), depth, candidateCells);
    const float maxSquared = radius * radius;
    for (const CellKey &cell : candidateCells) {
        const Range range = cellRange(cell);
        for (std::size_t at = range.begin; at < range.end; ++at) {
            if ((samples.at(sortedOrder[at]).position - query).squaredNorm() <= maxSquared) return true;
        }
    }
    return false;
}

std::int32_t PointIndex::depthOfCellsAbout(float width) const {
    const float ratio = width > 0.0f ? gridFit.edge / width : 0.0f;
    const std::uint64_t v = ratio >= 1.0f && std::isfinite(ratio) ? std::uint64_t(std::min(ratio, 1e18f)) : 0;
    // Finds the floor of log2(v): an edge of 10 and a width of 1 give v = 10 and depth 3, whose
    // cells are 1.25 wide.
    std::int32_t depth = 0;
    while (depth < MORTON_DEPTH && (v >> (depth + 1)) != 0) ++depth;
    return depth;
}

} // namespace reconstruction
