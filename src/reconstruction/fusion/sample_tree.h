#ifndef ORVANTA_RECONSTRUCTION_FUSION_SAMPLE_TREE_H
#define ORVANTA_RECONSTRUCTION_FUSION_SAMPLE_TREE_H

// The adaptive tree that depth samples are fused into: cells split where
// samples are dense, truncated signed distances are averaged per cell, and
// the implicit surface (value at a corner, surface point and normal near any
// point) is read from the cells' sample statistics. It is the field that the
// iso-surface extraction walks. Rebuilt from nothing for every mesh.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/iso/morton_grid.h"
#include "reconstruction/iso/octree.h"
#include "reconstruction/iso/point_index.h"
#include "reconstruction/iso/sample.h"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace reconstruction {

struct CellData {
    // The cell's samples, as positions in the point index's order.
    PointIndex::Range samples;
    bool hasChildren = false;
    // Until the cell holds more samples than the minimum support.
    bool lowSupport = true;
    // Fused truncated signed distance, positive towards the cameras.
    float value = 1.0f;
    float weight = 1e-6f;
    // Normalised mean sample normal (into the surface); zero while lowSupport.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // The cell centre, or the samples' mean once supported.
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Red, green, blue.
    std::array<std::uint8_t, 3> colour{};
};

// Largest absolute difference over the axes.
float maxAxisDistance(const Eigen::Vector3f &a, const Eigen::Vector3f &b);
// Channels in [0, 1] as bytes: times 255 truncated, 255 above 254, 0 below 1.
std::array<std::uint8_t, 3> colourBytes(const Eigen::Vector3f &colour);

struct CellKeyHash {
    std::size_t operator()(const CellKey &key) const {
        return absl::Hash<std::pair<std::uint64_t, std::int32_t>>()({key.code, key.depth});
    }
};

class SampleTree final : public isoOctree::Octree<float>::Traverser {
public:
    using Domain = isoOctree::Octree<float>::Domain;
    using CellInfo = isoOctree::Octree<float>::CellInfo;
    using Vec3 = isoOctree::Octree<float>::Vec3;
    using CellMap = absl::flat_hash_map<CellKey, CellData, CellKeyHash>;
    // Corner code (depth-20 corner coordinates) -> deepest cell depth having it.
    using CornerMap = absl::flat_hash_map<std::uint64_t, std::int32_t>;

    struct Fit {
        Eigen::Vector3f position = Eigen::Vector3f::Zero();
        // Not normalised.
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    };
    struct SurfacePoint {
        // Unit length, towards the cameras (zero when it had no direction).
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        Eigen::Vector3f position = Eigen::Vector3f::Zero();
    };

    explicit SampleTree(const FusionSettings &settings);

    // Rebuilds the cells, corners and domain over the index, which must have
    // been built over `samples`; both must outlive every later query.
    void build(PointIndex &index, const std::vector<Sample> &samples);

    // Averages a signed distance into the deepest cell holding the point.
    void fuseSample(const Eigen::Vector3f &point, float offset, float weight);
    float cornerValue(std::uint64_t cornerCode, std::int32_t depth);
    bool fitNeighbourhood(const Eigen::Vector3f &x, float cellEdge, Fit &fit);
    bool surfaceAt(const Eigen::Vector3f &p, SurfacePoint &surface);
    // Whether a sample lies within `reach` of p.
    bool hasSampleWithin(const Eigen::Vector3f &p, float reach);

    // The deepest depth whose cell holding p exists; -1 when none does.
    std::int32_t deepestCellDepth(const Eigen::Vector3f &p) const;
    const CellData *findCell(const CellKey &key) const;
    // The depth the corner map holds for the corner; -1 when absent.
    std::int32_t cornerDepth(std::uint64_t cornerCode) const;
    float cellEdge(std::int32_t depth) const;
    Eigen::Vector3f cellCentre(const CellKey &key) const;
    const MortonGrid &grid() const { return keyGrid; }
    std::int32_t maxDepth() const { return domain.maxDepth; }
    const CellMap &cells() const { return cellMap; }
    const CornerMap &corners() const { return cornerMap; }
    // The sample at position `at` of the index's order.
    const Sample &indexedSample(std::size_t at) const;

    const Domain &getDomain() override { return domain; }
    bool shouldSubdivide(const CellInfo &cell, const std::array<float, 8> &cornerValues) override;
    float sampleValue(const Vec3 &position) override;

private:
    void buildCell(const CellKey &key, bool recurse);
    CellData cellData(const CellKey &key);
    bool splits(const CellKey &key, const CellData &data) const;
    void balance();
    void listCells();

    const FusionSettings settings;
    PointIndex *index = nullptr;
    const std::vector<Sample> *samples = nullptr;
    MortonGrid keyGrid;
    Domain domain;
    CellMap cellMap;
    CornerMap cornerMap;
    std::vector<CellKey> cellList;
    std::vector<CellKey> scratchCells;
};

} // namespace reconstruction

#endif
