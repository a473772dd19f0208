#ifndef ORVANTA_RECONSTRUCTION_ISO_POLYGON_TRIANGULATOR_H
#define ORVANTA_RECONSTRUCTION_ISO_POLYGON_TRIANGULATOR_H

// Splits a closed polygon into the triangles of smallest summed area, each
// with the polygon's winding.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

class PolygonTriangulator {
public:
    using Point = std::array<float, 3>;
    // Indices into the polygon's own points.
    using LocalTriangle = std::array<std::int64_t, 3>;

    // Appends the triangles of `points` (in polygon order) to `triangles`.
    void triangulate(const std::vector<Point> &points, std::vector<LocalTriangle> &triangles);

private:
    float bestArea(std::int32_t i, std::int32_t j);
    void emitTriangles(std::int32_t i, std::int32_t j, std::vector<LocalTriangle> &triangles) const;

    const std::vector<Point> *points = nullptr;
    std::int32_t n = 0;
    // Per (i, j): least cost of the part running forward from j to i, and its apex.
    std::vector<float> areas;
    std::vector<std::int32_t> apexes;
};

} // namespace isoOctree

#endif
