#ifndef ORVANTA_RECONSTRUCTION_ISO_OCTREE_H
#define ORVANTA_RECONSTRUCTION_ISO_OCTREE_H

// Adaptive octree over one cubic domain: samples a field at cell corners,
// refines where its Traverser asks, classifies cells by the signs of their
// corner values and extracts the iso-surface without cracks between cells of
// different depth. A fresh octree serves one extraction.

#include "reconstruction/iso/oct_node.h"
#include "reconstruction/iso/octree_keys.h"
#include "util/tables/iso_surface_tables.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace isoOctree {

template <class Real>
class Octree;

template <>
class Octree<float> {
public:
    using Vec3 = std::array<float, 3>;
    using Polygon = std::vector<std::int32_t>;
    using Triangle = std::array<std::int64_t, 3>;

    struct Domain {
        Vec3 centre{0.0f, 0.0f, 0.0f};
        float size = 1.0f;
        // Deepest depth of a cell; at most MAX_SUPPORTED_DEPTH.
        std::int32_t maxDepth = 0;
    };

    struct CellInfo {
        std::int64_t x = 0, y = 0, z = 0;
        std::int32_t depth = 0;
        Vec3 origin{};
        float width = 0.0f;
    };

    // The extraction's result: triangles index vertices (world positions).
    struct Surface {
        std::vector<Triangle> triangles;
        std::vector<Vec3> vertices;
    };

    // The field and its refinement rule. Implementations are never destroyed
    // through this interface.
    class Traverser {
    public:
        // Must stay valid and unchanged for a whole extraction.
        virtual const Domain &getDomain() = 0;
        virtual bool shouldSubdivide(const CellInfo &cell, const std::array<float, 8> &cornerValues) = 0;
        virtual float sampleValue(const Vec3 &position) = 0;

        // Replaces the Surface's contents by the mesh of the field's zero
        // level. Problems are written to standard error only.
        void extractSurface(Surface &surface);

    protected:
        ~Traverser() = default;
    };

    // An edge crossing at the finest depth that carries it.
    struct Crossing {
        OctNode *node = nullptr;
        std::int32_t edge = 0;
        EdgeKey key;
        CellCoord coord;
    };

    Octree() = default;
    Octree(const Octree &) = delete;
    Octree &operator=(const Octree &) = delete;

    void setMaxDepth(std::int32_t depth) { maxDepth = depth; }
    std::int32_t getMaxDepth() const { return maxDepth; }
    OctNode &getRoot() { return root; }

    // Builds the subtree below `node`, sampling every new corner once.
    void traverse(OctNode &node, const CellCoord &coord, Traverser &traverser);
    // Sets every node's mask: corner and face-centre bits on leaves, corner
    // bits copied up to the ancestors sharing that corner.
    void classifyLeaves(float isoValue);
    // Appends unit-cube vertices and polygons of the iso-surface.
    void extractPolygons(float isoValue, std::vector<Vec3> &vertices, std::vector<Polygon> &polygons);
    // Splits every polygon into minimal-area triangles, in polygon order.
    static void triangulatePolygons(const std::vector<Vec3> &vertices, const std::vector<Polygon> &polygons,
                                    std::vector<Triangle> &triangles);

    // The value stored for a corner, if sampled.
    std::optional<float> cornerValue(const CellCoord &cell, int corner) const;
    CornerKey keyOfCorner(const CellCoord &cell, int corner) const { return cornerKey(cell, corner, maxDepth); }
    EdgeKey keyOfEdge(const CellCoord &cell, int edge) const { return edgeKey(cell, edge, maxDepth); }

    NeighborCache neighborCache;

private:
    // Working data of one polygon pass over a leaf above the maximum depth.
    struct VertexRecord {
        Crossing first;
        std::int32_t balance = 0;
    };
    using KeySegment = std::array<EdgeKey, 2>;
    using FaceSegment = std::array<Crossing, 2>;

    void placeEdgeVertices(OctNode *leaf, const CellCoord &coord, std::vector<Vec3> &vertices);
    std::optional<Crossing> findEdgeCrossing(OctNode *node, CellCoord coord, int edge);
    std::optional<Crossing> findTwinCrossing(const Crossing &crossing);
    Vec3 crossingPosition(const Crossing &crossing, float isoValue);
    void collectCellPolygons(OctNode *leaf, const CellCoord &coord, std::vector<Polygon> &polygons);
    void collectFaceSegments(OctNode *node, const CellCoord &coord, int face, std::vector<FaceSegment> &segments,
                             bool flip);
    void closeSplitEdges(std::vector<KeySegment> &keySegments, absl::flat_hash_map<EdgeKey, VertexRecord> &records);
    void chainSegments(std::vector<KeySegment> &keySegments, std::vector<Polygon> &polygons);
    const std::vector<std::vector<std::int32_t>> &leafLoops(const OctNode &leaf) const;

    std::int32_t currentDepth = 0;
    std::int32_t maxDepth = 0;
    OctNode root;
    absl::flat_hash_map<CornerKey, float> cornerTable;
    absl::flat_hash_map<EdgeKey, std::int32_t> edgeVertices;
    const util::IsoSurfaceTables *tables = nullptr;
};

} // namespace isoOctree

#endif
