// Building the sample tree (split, cell statistics, balancing) and fusing
// signed distances into it.

#include "reconstruction/fusion/sample_tree.h"

#include <algorithm>
#include <cmath>

namespace reconstruction {

std::array<std::uint8_t, 3> colourBytes(const Eigen::Vector3f &colour) {
    std::array<std::uint8_t, 3> bytes{};
    for (int c = 0; c < 3; ++c) {
        // Truncates, so 0.5 gives 127.5 and then 127; the range check comes before the narrowing,
        // which would otherwise wrap values such as 300.
        const int value = int(colour[c] * 255.0f);
        bytes[std::size_t(c)] = value > 254 ? 255 : (value < 1 ? 0 : std::uint8_t(value));
    }
    return bytes;
}

float maxAxisDistance(const Eigen::Vector3f &a, const Eigen::Vector3f &b) { return (a - b).cwiseAbs().maxCoeff(); }

SampleTree::SampleTree(const FusionSettings &settings) : settings(settings) {
    domain.centre = {keyGrid.centre.x(), keyGrid.centre.y(), keyGrid.centre.z()};
    domain.size = keyGrid.edge;
    domain.maxDepth = 1;
}

float SampleTree::cellEdge(std::int32_t depth) const { return keyGrid.edge / float(std::int64_t(1) << depth); }

Eigen::Vector3f SampleTree::cellCentre(const CellKey &key) const {
    return keyGrid.position(mortonDecode(key.code), key.depth, 0.5f);
}

// The index orders sample numbers, so a position in a cell's range goes through order() to reach
// the sample itself.
const Sample &SampleTree::indexedSample(std::size_t at) const { return (*samples)[index->order()[at]]; }

// The grid must be taken from the index before any cell is built, since cell edges, centres and
// corners derive from it. Splitting from the root comes first, then the depth limit is read from
// the cells it made, and balancing last fills in cells around them.
void SampleTree::build(PointIndex &pointIndex, const std::vector<Sample> &sampleList) {
    index = &pointIndex;
    samples = &sampleList;
    cellMap.clear();
    cornerMap.clear();
    keyGrid = pointIndex.grid();
    domain.centre = {keyGrid.centre.x(), keyGrid.centre.y(), keyGrid.centre.z()};
    domain.size = keyGrid.edge;
    domain.maxDepth = 1;
    buildCell(CellKey{}, true);
    listCells();
    for (const CellKey &key : cellList) domain.maxDepth = std::max(domain.maxDepth, key.depth);
    balance();
}

void SampleTree::buildCell(const CellKey &key, bool recurse) {
    cellMap.try_emplace(key);
    // The cell is worked out in a local copy and stored before the recursion, because inserting
    // into a flat_hash_map can move its entries and would invalidate a reference held across the
    // calls for the children.
    CellData data = cellData(key);
    const bool split = recurse && splits(key, data);
    data.hasChildren = split;
    cellMap[key] = data;
    if (!split) return;
    for (int i = 0; i < 8; ++i) buildCell(childKey(key, i), true);
}

bool SampleTree::splits(const CellKey &key, const CellData &data) const {
    const double half = double(cellEdge(key.depth)) * 0.5;
    // A cell whose half edge equals the minimum may still split, so leaves can have half that
    // size: with a minimum of 0.05, a half edge of 0.08 splits into children of 0.04, which stay
    // whole.
    if (double(settings.minHalfCell) > half || key.depth >= MORTON_DEPTH) return false;
    const std::size_t count = data.samples.size();
    // Both limits must hold. With the defaults of 10 and 50, a cell of 50 samples splits and one
    // of 49 does not; a minSupport of 50 would raise the need to 51.
    return count > settings.minSupport && count >= settings.splitCount;
}

// Besides computing the statistics, this registers the cell's eight corners, so a cell must be
// made through here for the extraction to find values at its corners.
CellData SampleTree::cellData(const CellKey &key) {
    CellData data;
    data.samples = index->cellRange(key);
    data.position = cellCentre(key);
    for (int i = 0; i < 8; ++i) {
        auto corner = cornerMap.try_emplace(mortonEncode(cellCorner(key, i)), key.depth).first;
        // Cells of several depths can share a corner; keeping the largest depth makes its value
        // come from the finest cells there, whatever the order of building.
        corner->second = std::max(corner->second, key.depth);
    }
    const std::size_t count = data.samples.size();
    if (count == 0) {
        // An empty cell starts as free space, half an edge in front of any surface. Its tiny
        // initial weight lets the first fused distance replace this almost entirely.
        data.value = cellEdge(key.depth) * 0.5f;
        return data;
    }
    Eigen::Vector3f positions = Eigen::Vector3f::Zero();
    Eigen::Vector3f normals = Eigen::Vector3f::Zero();
    Eigen::Vector3f colours = Eigen::Vector3f::Zero();
    std::size_t coloured = 0;
    for (std::size_t at = data.samples.begin; at < data.samples.end; ++at) {
        const Sample &sample = indexedSample(at);
        positions += sample.position;
        normals += sample.normal;
        // A sample of pure black counts as having no colour and is left out of the mean, so it
        // does not darken the cell.
        if (sample.color.squaredNorm() > 0.0f) {
            colours += sample.color;
            ++coloured;
        }
    }
    if (float(count) > float(settings.minSupport)) {
        data.position = positions / float(count);
        const float length = normals.norm();
        data.normal = length > 0.0f ? Eigen::Vector3f(normals / length) : normals;
        data.lowSupport = false;
    }
    data.colour = colourBytes(colours / float(coloured == 0 ? 1 : coloured));
    return data;
}

void SampleTree::listCells() {
    cellList.clear();
    cellList.reserve(cellMap.size());
    for (const auto &entry : cellMap) cellList.push_back(entry.first);
}

// Cells beside every cell, and the ancestors they hang from, so that the
// extraction finds a value at each corner it asks for.
void SampleTree::balance() {
    // The list is refreshed after each pass and not during it, so the second pass also surrounds
    // the cells that the first one added.
    for (int pass = 0; pass < 2; ++pass) {
        for (const CellKey &key : cellList) {
            neighbourKeys(key, scratchCells);
            for (const CellKey &neighbour : scratchCells) {
                if (cellMap.contains(neighbour)) continue;
                buildCell(neighbour, false);
                CellKey current = neighbour;
                // Climbs until it meets an existing ancestor, creating the missing ones on the
                // way. Each is marked as having children, as the extraction would otherwise stop
                // above the new cell. The root exists from the start, so the climb ends.
                while (current.depth > 0) {
                    const CellKey parent = parentKey(current);
                    const auto found = cellMap.find(parent);
                    if (found != cellMap.end()) {
                        found->second.hasChildren = true;
                        break;
                    }
                    buildCell(parent, false);
                    cellMap[parent].hasChildren = true;
                    current = parent;
                }
            }
        }
        listCells();
    }
    // The climb makes just one child per ancestor, so the missing siblings are added here: a
    // subdivided cell needs all eight.
    for (const CellKey &key : cellList) {
        if (!cellMap[key].hasChildren) continue;
        for (int i = 0; i < 8; ++i) {
            const CellKey child = childKey(key, i);
            if (!cellMap.contains(child)) buildCell(child, false);
        }
    }
}

std::int32_t SampleTree::deepestCellDepth(const Eigen::Vector3f &p) const {
    // Searches from the finest depth up, since cells exist at several depths over the same point
    // and the first hit is the deepest.
    for (std::int32_t d = domain.maxDepth; d >= 0; --d) {
        if (cellMap.contains(CellKey{mortonEncode(keyGrid.cellCoordinates(p, d)), d})) return d;
    }
    return -1;
}

void SampleTree::fuseSample(const Eigen::Vector3f &point, float offset, float weight) {
    const std::int32_t d = deepestCellDepth(point);
    if (d < 0) return;
    CellData &cell = cellMap[CellKey{mortonEncode(keyGrid.cellCoordinates(point, d)), d}];
    // The limit scales with the cell: an edge of 0.1 and a factor of 1.3 cut an offset of -0.5 to
    // -0.13, the sign being put back after the clamp.
    const float limit = cellEdge(d) * settings.truncationFactor;
    float clamped = std::min(std::abs(offset), limit);
    if (offset < 0.0f) clamped = -clamped;
    const float previousWeight = cell.weight;
    // Running weighted mean. The initial weight of 1e-6 keeps the divisor above zero and hardly
    // counts: fusing 0.13 at weight 1 into the initial 1.0 gives about 0.13.
    cell.value = (clamped * weight + previousWeight * cell.value) / (previousWeight + weight);
    cell.weight = previousWeight + weight;
}

const CellData *SampleTree::findCell(const CellKey &key) const {
    const auto found = cellMap.find(key);
    return found == cellMap.end() ? nullptr : &found->second;
}

std::int32_t SampleTree::cornerDepth(std::uint64_t cornerCode) const {
    const auto found = cornerMap.find(cornerCode);
    return found == cornerMap.end() ? -1 : found->second;
}

} // namespace reconstruction
