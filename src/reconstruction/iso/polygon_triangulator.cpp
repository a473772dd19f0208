/*
 * Cuts polygons into triangles of least total area and maps the result back to the mesh's vertex
 * indices. Triangles and quadrilaterals are settled directly; larger polygons go through bestArea,
 * which records the best apex for each part in a table, and emitTriangles, which then walks that
 * table. The two share points, n, areas and apexes, which triangulate must set up for each such
 * polygon first.
 */
#include "reconstruction/iso/polygon_triangulator.h"

#include "reconstruction/iso/octree.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace isoOctree {
namespace {

Eigen::Vector3f asVector(const PolygonTriangulator::Point &p) { return Eigen::Vector3f(p[0], p[1], p[2]); }

// Twice the area of the triangle (a, b, c).
float doubleArea(const PolygonTriangulator::Point &a, const PolygonTriangulator::Point &b,
                 const PolygonTriangulator::Point &c) {
    return (asVector(a) - asVector(c)).cross(asVector(b) - asVector(c)).norm();
}

} // namespace

void PolygonTriangulator::triangulate(const std::vector<Point> &polygon, std::vector<LocalTriangle> &triangles) {
    const std::int32_t count = std::int32_t(polygon.size());
    if (count < 3) return;
    if (count == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    if (count == 4) {
        const float costA =
            doubleArea(polygon[0], polygon[1], polygon[2]) + doubleArea(polygon[2], polygon[3], polygon[0]);
        // The two costs belong to the diagonals 0-2 and 1-3. On a tie, as in a flat unit square
        // where both are 2, the diagonal 0-2 is taken.
        const float costB =
            doubleArea(polygon[0], polygon[1], polygon[3]) + doubleArea(polygon[3], polygon[1], polygon[2]);
        if (costA > costB) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }
    points = &polygon;
    n = count;
    // The tables outlive a call, so entries of the previous polygon must be wiped; an apex of -1
    // marks a part not yet solved.
    areas.assign(std::size_t(n) * std::size_t(n), -1.0f);
    apexes.assign(std::size_t(n) * std::size_t(n), -1);
    // The part running forward from 1 to 0 is the whole polygon, closed by its side 0-1.
    bestArea(0, 1);
    const std::int32_t m = apexes[std::size_t(1)];
    triangles.push_back({0, 1, m});
    emitTriangles(0, m, triangles);
    emitTriangles(m, 1, triangles);
    points = nullptr;
}

float PolygonTriangulator::bestArea(std::int32_t i, std::int32_t j) {
    const std::size_t at = std::size_t(i) * std::size_t(n) + std::size_t(j);
    // Neighbouring points enclose nothing. This must come before the search, which would find no
    // apex and return the cost -1.
    if ((j + 1) % n == i) {
        areas[at] = 0.0f;
        return 0.0f;
    }
    if (apexes[at] != -1) return areas[at];
    const std::vector<Point> &p = *points;
    float best = -1.0f;
    std::int32_t bestApex = -1;
    for (std::int32_t m = (j + 1) % n; m != i; m = (m + 1) % n) {
        float cost = doubleArea(p[std::size_t(i)], p[std::size_t(j)], p[std::size_t(m)]);
        // Areas are never negative, so a partial sum already above the best cannot win and its
        // recursion is skipped.
        if (bestApex != -1 && cost > best) continue;
        cost += bestArea(i, m);
        if (bestApex != -1 && cost > best) continue;
        cost += bestArea(m, j);
        if (bestApex == -1 || cost < best) {
            best = cost;
            bestApex = m;
        }
    }
    areas[at] = best;
    apexes[at] = bestApex;
    return best;
}

void PolygonTriangulator::emitTriangles(std::int32_t i, std::int32_t j, std::vector<LocalTriangle> &triangles) const {
    if ((j + 1) % n == i) return;
    const std::int32_t m = apexes[std::size_t(i) * std::size_t(n) + std::size_t(j)];
    // The apex lies after j and before i, so this order keeps the polygon's winding.
    triangles.push_back({i, j, m});
    emitTriangles(i, m, triangles);
    emitTriangles(m, j, triangles);
}

void Octree<float>::triangulatePolygons(const std::vector<Vec3> &vertices, const std::vector<Polygon> &polygons,
                                        std::vector<Triangle> &triangles) {
    triangles.clear();
    PolygonTriangulator triangulator;
    std::vector<PolygonTriangulator::Point> points;
    std::vector<PolygonTriangulator::LocalTriangle> local;
    for (const Polygon &polygon : polygons) {
        points.clear();
        for (std::int32_t index : polygon) points.push_back(vertices[std::size_t(index)]);
        local.clear();
        triangulator.triangulate(points, local);
        for (const auto &t : local) {
            // Local indices count along the polygon, so they are translated into indices of the
            // shared vertex list.
            triangles.push_back({polygon[std::size_t(t[0])], polygon[std::size_t(t[1])], polygon[std::size_t(t[2])]});
        }
    }
}

} // namespace isoOctree
