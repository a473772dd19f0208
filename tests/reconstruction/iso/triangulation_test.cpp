/*
 * Checks that polygons are cut into triangles of least total area with the winding kept. Small
 * cases have fixed answers, including the tie rule and inputs with too few corners. Random
 * polygons are compared with an exhaustive recursive search, by total cost, because equal-cost
 * answers may differ in their triangles. The last test goes through the octree's static wrapper,
 * which turns corner positions within a polygon into vertex indices.
 */
#include "reconstruction/iso/octree.h"
#include "reconstruction/iso/polygon_triangulator.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace {

using isoOctree::PolygonTriangulator;
using Points = std::vector<PolygonTriangulator::Point>;
using Triangles = std::vector<PolygonTriangulator::LocalTriangle>;

Triangles triangulate(const Points &points) {
    PolygonTriangulator triangulator;
    Triangles triangles;
    triangulator.triangulate(points, triangles);
    return triangles;
}

// Length of the cross product, which is twice the triangle's area. The factor is the same for all
// triangles, so it doesn't change which triangulation is cheapest.
double doubleArea(const Points &p, std::int64_t a, std::int64_t b, std::int64_t c) {
    const auto v = [&p](std::int64_t i) {
        const auto &q = p[std::size_t(i)];
        return Eigen::Vector3d(q[0], q[1], q[2]);
    };
    return (v(b) - v(a)).cross(v(c) - v(a)).norm();
}

// Least summed cost over every triangulation of the sub-polygon
// first, first + 1, …, last: some triangle rests on the chord (first, last).
double bruteForce(const Points &p, int first, int last) {
    // Two neighbouring corners span no triangle, which ends the recursion.
    if (last - first < 2) return 0.0;
    double best = 1e300;
    // For corners 0 to 3, apex 1 gives triangles 0-1-3 and 1-2-3, and apex 2 gives 0-2-3 and
    // 0-1-2: the two diagonals of a quad. The work grows exponentially, so n has to stay small;
    // the caller uses at most 9.
    for (int apex = first + 1; apex < last; ++apex) {
        best =
            std::min(best, doubleArea(p, first, apex, last) + bruteForce(p, first, apex) + bruteForce(p, apex, last));
    }
    return best;
}

// In the folded quad, diagonal 1-3 costs 1 + sqrt(3), about 2.73, against 2 * sqrt(2), about 2.83,
// for diagonal 0-2.
TEST(PolygonTriangulation, SmallPolygons) {
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), (Triangles{{0, 1, 2}}));
    // Both diagonals of a square cost the same: 0-2 wins the tie.
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}), (Triangles{{0, 1, 2}, {2, 3, 0}}));
    // Folded quad: the 1-3 diagonal spans less area.
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}}), (Triangles{{0, 1, 3}, {3, 1, 2}}));
    EXPECT_TRUE(triangulate({}).empty());
    EXPECT_TRUE(triangulate({{0, 0, 0}}).empty());
    EXPECT_TRUE(triangulate({{0, 0, 0}, {1, 0, 0}}).empty());
}

TEST(PolygonTriangulation, PentagonStartsOnTheFirstEdge) {
    Points pentagon;
    for (int k = 0; k < 5; ++k) {
        pentagon.push_back({float(std::cos(2 * M_PI * k / 5)), float(std::sin(2 * M_PI * k / 5)), 0.0f});
    }
    const Triangles triangles = triangulate(pentagon);
    ASSERT_EQ(triangles.size(), 3u);
    // By symmetry all triangulations of a regular pentagon cost the same up to rounding, so the
    // third corner is left open and only the leading edge 0-1 is fixed.
    EXPECT_EQ(triangles[0][0], 0);
    EXPECT_EQ(triangles[0][1], 1);
}

TEST(PolygonTriangulation, MatchesBruteForceAndKeepsTheWinding) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 3 + trial % 7;
        const bool convex = trial % 2 == 0;
        std::vector<float> angles;
        for (int k = 0; k < n; ++k) angles.push_back(unit(random) * float(2 * M_PI));
        // Sorted angles put the corners in order around the z axis; the varying radius and height
        // then make the outline uneven and not flat.
        std::sort(angles.begin(), angles.end());
        Points points;
        for (int k = 0; k < n; ++k) {
            const float radius = convex ? 1.0f : 0.3f + unit(random);
            points.push_back({radius * std::cos(angles[std::size_t(k)]), radius * std::sin(angles[std::size_t(k)]),
                              0.3f * (unit(random) - 0.5f)});
        }
        const Triangles triangles = triangulate(points);
        ASSERT_EQ(int(triangles.size()), n - 2);
        double cost = 0.0;
        std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
        for (const auto &t : triangles) {
            // Cyclic order: the three forward steps go round once.
            const auto step = [n](std::int64_t from, std::int64_t to) { return ((to - from) % n + n) % n; };
            // With n = 5, triangle (0, 1, 3) steps 1 + 2 + 2 = 5, while the reversed (0, 3, 1)
            // steps 3 + 3 + 4 = 10.
            ASSERT_EQ(step(t[0], t[1]) + step(t[1], t[2]) + step(t[2], t[0]), n) << "trial " << trial;
            cost += doubleArea(points, t[0], t[1], t[2]);
            for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
        }
        // Boundary edges once forward; diagonals once each way.
        for (std::int64_t k = 0; k < n; ++k) {
            EXPECT_EQ(directed[std::make_pair(k, (k + 1) % n)], 1);
            EXPECT_EQ(directed[std::make_pair((k + 1) % n, k)], 0);
        }
        EXPECT_NEAR(cost, bruteForce(points, 0, n - 1), 1e-4 * std::max(1.0, cost)) << "trial " << trial;
    }
}

TEST(PolygonTriangulation, OctreeMapsLocalTrianglesToVertexIndices) {
    using Octree = isoOctree::Octree<float>;
    const std::vector<Octree::Vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
    // The stale entry must be gone after the call, even when there are no polygons.
    std::vector<Octree::Triangle> triangles = {{9, 9, 9}};
    Octree::triangulatePolygons(vertices, {}, triangles);
    EXPECT_TRUE(triangles.empty());
    // The pair {0, 1} yields nothing. The square starts at vertex 3, so its local triangles (0, 1,
    // 2) and (2, 3, 0) become (3, 0, 1) and (1, 2, 3).
    Octree::triangulatePolygons(vertices, {{4, 1, 2}, {0, 1}, {3, 0, 1, 2}}, triangles);
    EXPECT_EQ(triangles, (std::vector<Octree::Triangle>{{4, 1, 2}, {3, 0, 1}, {1, 2, 3}}));
}

} // namespace
