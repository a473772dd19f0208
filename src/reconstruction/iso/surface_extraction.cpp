/*
 * Turns a traverser's field into a triangle mesh in world coordinates. The traverser fills an
 * octree, the octree yields polygons at level zero, these are triangulated, and the vertices are
 * then moved from the unit cube to the domain.
 */
#include "reconstruction/iso/cube_tables.h"
#include "reconstruction/iso/octree.h"

#include "util/base/error.h"

namespace isoOctree {

void Octree<float>::Traverser::extractSurface(Surface &surface) {
    CubeTables::build();
    const std::int32_t maxDepth = getDomain().maxDepth;
    if (maxDepth < 0 || maxDepth > MAX_SUPPORTED_DEPTH) {
        util::throwError("iso-surface maximum depth %d outside 0 to %d", maxDepth, MAX_SUPPORTED_DEPTH);
    }
    std::vector<Vec3> vertices;
    std::vector<Polygon> polygons;
    {
        // The inner scope frees the octree before triangulation starts.
        Octree<float> octree;
        octree.setMaxDepth(maxDepth);
        octree.traverse(octree.getRoot(), CellCoord{}, *this);
        octree.extractPolygons(0.0f, vertices, polygons);
    }
    triangulatePolygons(vertices, polygons, surface.triangles);
    const Domain &domain = getDomain();
    surface.vertices.clear();
    surface.vertices.reserve(vertices.size());
    for (const Vec3 &v : vertices) {
        Vec3 world;
        for (int a = 0; a < 3; ++a) {
            // The cube's middle, 0.5, lands on the centre: with size 4 and centre 1, 0.75 becomes
            // 2.
            world[a] = float((double(v[a]) - 0.5) * double(domain.size) + double(domain.centre[a]));
        }
        surface.vertices.push_back(world);
    }
}

} // namespace isoOctree
