#include "analytic_fields.h"
#include "mesh_checks.h"

#include "reconstruction/iso/octree.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using iso_test::closednessFault;
using iso_test::enclosedVolume;
using iso_test::FieldTraverser;
using iso_test::Vec3;
using Octree = isoOctree::Octree<float>;

// Extracts and returns what the extraction wrote to standard error.
std::string extract(FieldTraverser &traverser, Octree::Surface &surface) {
    testing::internal::CaptureStderr();
    traverser.extractSurface(surface);
    return testing::internal::GetCapturedStderr();
}

// One cell over [0, 2]³ with the given corner values.
FieldTraverser singleCell(const std::array<float, 8> &values) {
    return FieldTraverser(
        {{1.0f, 1.0f, 1.0f}, 2.0f, 0},
        [values](const Vec3 &p) {
            const int corner = int(p[0] > 1.0f) + 2 * int(p[1] > 1.0f) + 4 * int(p[2] > 1.0f);
            return double(values[std::size_t(corner)]);
        },
        iso_test::uniformRule());
}

TEST(IsoExtraction, LoneCornerGivesOneOutwardTriangle) {
    FieldTraverser traverser = singleCell({-1, 1, 1, 1, 1, 1, 1, 1});
    Octree::Surface surface;
    EXPECT_EQ(extract(traverser, surface), "");
    EXPECT_EQ(surface.vertices, (std::vector<Vec3>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(surface.triangles, (std::vector<Octree::Triangle>{{1, 2, 0}}));
}

TEST(IsoExtraction, AmbiguousFaceFollowsItsMean) {
    // Corners 0 and 3 below, diagonally across face 4 (z low).
    struct Case {
        float offDiagonal;
        std::size_t triangles;
    };
    // Mean below zero joins them into one hexagon (4 triangles); otherwise
    // two separate corner triangles.
    for (const Case &c : {Case{0.5f, 4}, Case{1.0f, 2}, Case{1.5f, 2}}) {
        FieldTraverser traverser = singleCell({-1, c.offDiagonal, c.offDiagonal, -1, 1, 1, 1, 1});
        Octree::Surface surface;
        EXPECT_EQ(extract(traverser, surface), "");
        EXPECT_EQ(surface.vertices.size(), 6u);
        EXPECT_EQ(surface.triangles.size(), c.triangles) << "off-diagonal value " << c.offDiagonal;
    }
}

TEST(IsoExtraction, NoSignChangeEmptiesTheSurface) {
    for (float value : {1.0f, 0.0f}) {
        FieldTraverser traverser(
            {{0, 0, 0}, 1.0f, 3}, [value](const Vec3 &) { return double(value); }, iso_test::uniformRule());
        Octree::Surface surface;
        surface.vertices = {{1, 2, 3}};
        surface.triangles = {{0, 0, 0}};
        EXPECT_EQ(extract(traverser, surface), "");
        EXPECT_TRUE(surface.vertices.empty());
        EXPECT_TRUE(surface.triangles.empty());
    }
}

constexpr double RADIUS = 1.0;
const Vec3 ORIGIN{0.0f, 0.0f, 0.0f};
// Slightly off the grid so that no corner value is exactly zero.
const Vec3 SPHERE_CENTRE{0.013f, -0.021f, 0.007f};

double sphere(const Vec3 &p) { return iso_test::sphereDistance(p, SPHERE_CENTRE, RADIUS); }

FieldTraverser sphereNearSurface(int maxDepth) {
    return FieldTraverser({ORIGIN, 3.0f, maxDepth}, sphere,
                          iso_test::nearSurfaceRule([maxDepth](const Octree::CellInfo &) { return maxDepth; }));
}

double maxRadialError(const Octree::Surface &surface) {
    double worst = 0.0;
    for (const Vec3 &v : surface.vertices) worst = std::max(worst, std::abs(sphere(v)));
    return worst;
}

TEST(IsoExtraction, UniformTreeGivesAClosedSphere) {
    FieldTraverser traverser({ORIGIN, 3.0f, 4}, sphere, iso_test::uniformRule());
    Octree::Surface surface;
    EXPECT_EQ(extract(traverser, surface), "");
    EXPECT_EQ(closednessFault(surface), "");
    EXPECT_GT(enclosedVolume(surface), 0.0);
}

TEST(IsoExtraction, SphereIsSecondOrderAccurate) {
    FieldTraverser coarse = sphereNearSurface(6);
    Octree::Surface surface;
    EXPECT_EQ(extract(coarse, surface), "");
    EXPECT_EQ(closednessFault(surface), "");
    const double volume = 4.0 / 3.0 * M_PI * RADIUS * RADIUS * RADIUS;
    EXPECT_NEAR(enclosedVolume(surface), volume, 0.01 * volume);
    const double coarseError = maxRadialError(surface);
    EXPECT_LT(coarseError, 1e-3);

    FieldTraverser fine = sphereNearSurface(7);
    EXPECT_EQ(extract(fine, surface), "");
    EXPECT_EQ(closednessFault(surface), "");
    // Halving the cell divides the error by about four.
    EXPECT_GT(coarseError / maxRadialError(surface), 3.0);
}

TEST(IsoExtraction, UnevenTreesStayClosedAcrossDepthJumps) {
    // Full depth on one side, two or three levels coarser on the others, so
    // coarse leaves border much finer ones; a crack or a coarse polygon
    // corner that the fine cells lack leaves an unmatched edge.
    const std::vector<std::function<int(const Octree::CellInfo &)>> limits = {
        [](const Octree::CellInfo &cell) { return cell.origin[0] < 0.0f ? 6 : 4; },
        [](const Octree::CellInfo &cell) {
            return cell.origin[1] + cell.width > 0.3f ? 7 : (cell.origin[2] < 0.0f ? 4 : 5);
        },
        [](const Octree::CellInfo &cell) { return (cell.x + cell.y + cell.z) % 2 == 0 ? 6 : 3; },
    };
    for (std::size_t k = 0; k < limits.size(); ++k) {
        FieldTraverser traverser({ORIGIN, 3.0f, 7}, sphere, iso_test::nearSurfaceRule(limits[k]));
        Octree::Surface surface;
        EXPECT_EQ(extract(traverser, surface), "") << "tree " << k;
        EXPECT_EQ(closednessFault(surface), "") << "tree " << k;
        const double volume = 4.0 / 3.0 * M_PI;
        EXPECT_NEAR(enclosedVolume(surface), volume, 0.05 * volume) << "tree " << k;
    }
}

TEST(IsoExtraction, BoxFacesAreFlat) {
    const Vec3 centre{0.05f, -0.03f, 0.02f}, half{0.8f, 0.6f, 0.7f};
    const auto box = [&](const Vec3 &p) { return iso_test::boxDistance(p, centre, half); };
    for (bool uneven : {false, true}) {
        const int maxDepth = 6;
        FieldTraverser traverser({ORIGIN, 3.0f, maxDepth}, box,
                                 iso_test::nearSurfaceRule([uneven](const Octree::CellInfo &cell) {
                                     return uneven && cell.origin[0] > 0.2f ? 4 : 6;
                                 }));
        Octree::Surface surface;
        EXPECT_EQ(extract(traverser, surface), "");
        EXPECT_EQ(closednessFault(surface), "");
        const double cell = 3.0 / (1 << (uneven ? 4 : 6));
        int checked = 0;
        for (const Vec3 &v : surface.vertices) {
            // Distances to the three face planes; near an edge two are small.
            std::array<double, 3> gaps{};
            for (int a = 0; a < 3; ++a) gaps[a] = std::abs(std::abs(double(v[a]) - centre[a]) - half[a]);
            std::sort(gaps.begin(), gaps.end());
            if (gaps[1] <= cell) continue;
            EXPECT_LT(gaps[0], 1e-5) << v[0] << " " << v[1] << " " << v[2];
            ++checked;
        }
        EXPECT_GT(checked, 100);
        const double volume = 8.0 * half[0] * half[1] * half[2];
        EXPECT_NEAR(enclosedVolume(surface), volume, 0.02 * volume);
    }
}

TEST(IsoExtraction, ExactZerosOnTheGridKeepTheMeshClosed) {
    // Radius 1 around a grid corner at spacing 1/8: grid points such as
    // (1, 0, 0) lie exactly on the surface and count as outside.
    FieldTraverser traverser(
        {{0.0f, 0.0f, 0.0f}, 4.0f, 5},
        [](const Vec3 &p) {
            return iso_test::sphereDistance(p, {0, 0, 0}, 1.0);
        },
        iso_test::nearSurfaceRule([](const Octree::CellInfo &cell) { return cell.origin[2] < 0.0f ? 5 : 3; }));
    Octree::Surface surface;
    EXPECT_EQ(extract(traverser, surface), "");
    EXPECT_EQ(closednessFault(surface), "");
    EXPECT_GT(enclosedVolume(surface), 0.0);
}

TEST(IsoExtraction, DeepestDomainGivesAClosedMesh) {
    // Refined to depth 20 only around one point of the sphere and left at
    // depth 3 elsewhere: keys of the deepest cells must not collide.
    const int maxDepth = isoOctree::MAX_SUPPORTED_DEPTH;
    const Vec3 focus{float(SPHERE_CENTRE[0] + RADIUS), SPHERE_CENTRE[1], SPHERE_CENTRE[2]};
    FieldTraverser traverser({ORIGIN, 3.0f, maxDepth}, sphere,
                             iso_test::nearSurfaceRule([&focus](const Octree::CellInfo &cell) {
                                 double d2 = 0.0;
                                 for (int a = 0; a < 3; ++a) {
                                     const double c = cell.origin[a] + 0.5 * cell.width - focus[a];
                                     d2 += c * c;
                                 }
                                 return std::sqrt(d2) < 3.0 * cell.width ? maxDepth : 3;
                             }));
    Octree::Surface surface;
    EXPECT_EQ(extract(traverser, surface), "");
    EXPECT_EQ(closednessFault(surface), "");
    EXPECT_GT(enclosedVolume(surface), 0.0);
    // The deepest cells placed vertices within a few micrometres of the focus.
    double nearest = 1e9;
    for (const Vec3 &v : surface.vertices) {
        double d2 = 0.0;
        for (int a = 0; a < 3; ++a) d2 += (double(v[a]) - focus[a]) * (double(v[a]) - focus[a]);
        nearest = std::min(nearest, std::sqrt(d2));
    }
    EXPECT_LT(nearest, 3.0 * 3.0 / (1 << maxDepth));
}

TEST(IsoExtraction, DomainDeeperThanTheKeysAllowIsRefused) {
    FieldTraverser traverser({ORIGIN, 3.0f, isoOctree::MAX_SUPPORTED_DEPTH + 1}, sphere, iso_test::uniformRule());
    Octree::Surface surface;
    try {
        traverser.extractSurface(surface);
        FAIL() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Orvanta error: iso-surface maximum depth 21 outside 0 to 20");
    }
    EXPECT_EQ(traverser.subdivideCalls, 0);
}

} // namespace

namespace {

TEST(IsoExtraction, CrossingsOnBothHalvesOfACoarseEdgeAreJoinedAlongIt) {
    // The only corner below zero is the midpoint of an edge of the coarse
    // leaves x < 0.5; the fine cells beyond x = 0.5 have it as a corner. The
    // coarse leaves' ends of that edge are above, so they must close the cap
    // by a segment between the crossings on the two halves.
    FieldTraverser traverser(
        {{0.5f, 0.5f, 0.5f}, 1.0f, 2},
        [](const Vec3 &p) {
            return iso_test::sphereDistance(p, {0.5f, 0.25f, 0.5f}, 0.1);
        },
        [](const Octree::CellInfo &cell, double) { return cell.depth == 0 || cell.x == 1; });
    Octree::Surface surface;
    EXPECT_EQ(extract(traverser, surface), "");
    EXPECT_EQ(surface.vertices.size(), 5u);
    EXPECT_EQ(surface.triangles.size(), 6u);
    EXPECT_EQ(closednessFault(surface), "");
    EXPECT_GT(enclosedVolume(surface), 0.0);
}

} // namespace
