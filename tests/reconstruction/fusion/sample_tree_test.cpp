// The adaptive sample tree: when cells split and count as supported, what
// a fused offset contributes, corner values and surface queries, balancing.

#include "reconstruction/fusion/sample_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace reconstruction {
namespace {

// n samples spread over the unit cube [0, 1]^3 (its corners included, so
// that the index's grid is that cube), normals along -z.
std::vector<Sample> cubeSamples(std::size_t n) {
    std::vector<Sample> samples;
    // The fixed seed makes each run draw the same samples, so the cell counts and depths the tests
    // expect are repeatable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.05f, 0.95f);
    for (std::size_t i = 0; i < n; ++i) {
        Sample sample;
        // Samples 0 and 1 sit at (0, 0, 0) and (1, 1, 1). The rest stay between 0.05 and 0.95, so
        // they cannot widen the cube. A list of fewer than two would leave it unfixed.
        if (i < 2) {
            sample.position = Eigen::Vector3f::Constant(float(i));
        } else {
            sample.position = Eigen::Vector3f(unit(random), unit(random), unit(random));
        }
        sample.normal = -Eigen::Vector3f::UnitZ();
        sample.rayDirection = -Eigen::Vector3f::UnitZ();
        sample.distance = 1.0f;
        samples.push_back(sample);
    }
    return samples;
}

// Samples on the plane z = height over [0, 1]^2 on a regular grid, seen from
// above (normals into the surface, along -z); two outliers fix the grid's
// cube to [0, 1]^3.
std::vector<Sample> planeSamples(float height, int perSide) {
    std::vector<Sample> samples;
    for (int i = 0; i < perSide; ++i) {
        for (int j = 0; j < perSide; ++j) {
            Sample sample;
            // Samples sit in the middle of their grid squares. With 64 per side the first
            // coordinate is 0.5 / 64 = 0.0078 and the last 63.5 / 64 = 0.9922, so none lies on the
            // cube's border.
            sample.position = Eigen::Vector3f((i + 0.5f) / perSide, (j + 0.5f) / perSide, height);
            sample.normal = -Eigen::Vector3f::UnitZ();
            sample.rayDirection = -Eigen::Vector3f::UnitZ();
            sample.distance = 1.0f;
            samples.push_back(sample);
        }
    }
    for (float corner : {0.0f, 1.0f}) {
        // Copying a plane sample gives the outlier the same normal and ray, so only its position
        // is off the plane. This needs perSide to be at least 1, as front() has no meaning on an
        // empty list.
        Sample sample = samples.front();
        sample.position = Eigen::Vector3f::Constant(corner);
        samples.push_back(sample);
    }
    return samples;
}

// Keeps the sample list, its index and the tree together for the length of a test. The members are
// initialised in the order they are declared, so the list is in place before the body indexes it,
// and the index is complete before the tree is built from it.
struct BuiltTree {
    explicit BuiltTree(std::vector<Sample> list, FusionSettings settings = FusionSettings())
        : samples(std::move(list)), tree(settings) {
        index.build(samples);
        tree.build(index, samples);
    }
    std::vector<Sample> samples;
    PointIndex index;
    SampleTree tree;
};

// Five halvings of the unit root's half edge of 0.5 give 0.015625, still above 0.01, so sample
// counts rather than the size limit decide the shallow splits.
FusionSettings fineSettings() {
    FusionSettings settings;
    settings.minHalfCell = 0.01f;
    return settings;
}

TEST(SampleTree, SplitsAtTheSplitCountAndSupportsAboveTheMinimumSupport) {
    struct Case {
        std::size_t samples;
        bool splits;
        bool supported;
    };
    // The cases sit on both sides of two thresholds. A cell splits from 50 samples on, so 49
    // leaves it whole, while support needs more than 10, so 11 has it and 10 does not.
    for (const Case &c : {Case{49, false, true}, Case{50, true, true}, Case{11, false, true}, Case{10, false, false}}) {
        BuiltTree built(cubeSamples(c.samples), fineSettings());
        const CellData *root = built.tree.findCell(CellKey{});
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->hasChildren, c.splits) << c.samples << " samples";
        EXPECT_EQ(root->lowSupport, !c.supported) << c.samples << " samples";
        // Nine cells are the root and its eight children. The two corner samples lie in opposite
        // octants, so no child can hold all 50 samples and split again.
        EXPECT_EQ(built.tree.cells().size(), c.splits ? 9u : 1u) << c.samples << " samples";
        if (c.supported) {
            EXPECT_NEAR(root->normal.z(), -1.0f, 1e-6f);
        } else {
            // An unsupported cell keeps a normal of exactly zero, hence the comparison without a
            // tolerance.
            EXPECT_EQ(root->normal, Eigen::Vector3f::Zero());
        }
    }
}

TEST(SampleTree, DoesNotSplitBelowTheMinimumHalfCell) {
    FusionSettings settings;
    settings.minHalfCell = 0.6f; // the unit root's half edge is 0.5
    // 500 samples are ten times the split count, so only the size limit can hold the split back.
    BuiltTree built(cubeSamples(500), settings);
    EXPECT_FALSE(built.tree.findCell(CellKey{})->hasChildren);
}

TEST(SampleTree, WithoutSamplesIsTheRootAloneOutsideEverywhereAndHasNoSurface) {
    BuiltTree built({});
    EXPECT_EQ(built.tree.cells().size(), 1u);
    ASSERT_EQ(built.tree.corners().size(), 8u);
    for (const auto &corner : built.tree.corners()) {
        // A positive value means outside. With the same sign at all eight corners the field has no
        // zero crossing, which is why the surface extracted below has neither triangles nor
        // vertices.
        EXPECT_GT(built.tree.cornerValue(corner.first, corner.second), 0.0f);
    }
    isoOctree::Octree<float>::Surface surface;
    built.tree.extractSurface(surface);
    EXPECT_TRUE(surface.triangles.empty());
    EXPECT_TRUE(surface.vertices.empty());
}

TEST(SampleTree, AFusedOffsetIsTruncatedAtTheCellsLimitAndKeepsItsSign) {
    // 400 samples are enough to split the root, so the point falls in a smaller cell, whose own
    // edge then sets the limit.
    BuiltTree built(cubeSamples(400), fineSettings());
    SampleTree &tree = built.tree;
    const Eigen::Vector3f point(0.3f, 0.6f, 0.4f);
    const std::int32_t depth = tree.deepestCellDepth(point);
    ASSERT_GT(depth, 0);
    // Built from the point's coordinates at its deepest level, the key names the very cell that
    // fuseSample changes.
    const CellKey key{mortonEncode(tree.grid().cellCoordinates(point, depth)), depth};
    // The limit shrinks with the cell: an edge of 0.5 gives 0.65, so an offset of 5 counts as 0.65
    // and one of -5 as -0.65, while 0.01 passes unchanged.
    const float limit = 1.3f * tree.cellEdge(depth);
    struct Case {
        float offset;
        float weight;
        float contribution;
    };
    for (const Case &c :
         {Case{5.0f, 1.0f, limit}, Case{-5.0f, 2.0f, -limit}, Case{0.01f, 1.0f, 0.01f}, Case{0.0f, 3.0f, 0.0f}}) {
        // This has to be a copy, because fuseSample changes the cell in place. The cases also
        // build on one another, so each is measured against the state the last one left.
        const CellData before = *tree.findCell(key);
        tree.fuseSample(point, c.offset, c.weight);
        const CellData &after = *tree.findCell(key);
        EXPECT_FLOAT_EQ(after.weight, before.weight + c.weight) << c.offset;
        // The value is a weighted mean, so value times weight is the sum of what was fused. With a
        // limit of 0.65, the offset -5 at weight 2 must lower that sum by 1.3.
        EXPECT_NEAR(after.value * after.weight - before.value * before.weight, c.contribution * c.weight, 1e-5f)
            << c.offset;
    }
}

TEST(SampleTree, WithOneSupportedCellAroundACornerThePlaneModeFallsBackToTheValueSum) {
    // Twenty samples: the root alone, supported; its corners have one cell.
    for (bool planeMode : {true, false}) {
        FusionSettings settings = fineSettings();
        settings.planeMode = planeMode;
        BuiltTree built(cubeSamples(20), settings);
        // The root's edge is 1 and its limit 1.3, so the offset of 0.2 is fused without being cut.
        built.tree.fuseSample(Eigen::Vector3f::Constant(0.5f), 0.2f, 2.0f);
        const CellData &root = *built.tree.findCell(CellKey{});
        ASSERT_FALSE(root.lowSupport);
        EXPECT_FLOAT_EQ(built.tree.cornerValue(0, 0), root.value / root.weight) << planeMode;
    }
}

TEST(SampleTree, WithTwoSupportedCellsTheCornerValueIsTheSignedDistanceToTheirPlane) {
    BuiltTree built(planeSamples(0.3f, 64), fineSettings());
    SampleTree &tree = built.tree;
    // Corners with at least two supported cells around them: the value is
    // positive above the plane (towards the cameras), negative below.
    int checked = 0;
    std::vector<CellKey> around;
    for (const auto &corner : tree.corners()) {
        // Corner codes are decoded at MORTON_DEPTH whatever the corner's own depth, which is the
        // second half of the entry and is passed on separately.
        const Eigen::Vector3f x = tree.grid().position(mortonDecode(corner.first), MORTON_DEPTH, 0.0f);
        cellsAroundCorner(mortonDecode(corner.first), corner.second, around);
        int supported = 0;
        for (const CellKey &key : around) {
            const CellData *cell = tree.findCell(key);
            // A listed cell need not exist in the tree, so the null test comes first. The
            // resulting bool adds 0 or 1.
            supported += cell && !cell->lowSupport;
        }
        if (supported < 2) continue;
        // A corner at height 0.5 must give 0.2 and one at 0.25 must give -0.05.
        EXPECT_NEAR(tree.cornerValue(corner.first, corner.second), x.z() - 0.3f, 1e-4f);
        ++checked;
    }
    // Without this count the test would also pass if every corner had been skipped.
    EXPECT_GT(checked, 10);
}

TEST(SampleTree, SampleValueOffTheCornerMapWarnsAndIsOutside) {
    BuiltTree built(cubeSamples(20), fineSettings());
    testing::internal::CaptureStderr();
    // The root alone has only the cube's eight corners, so a point inside the cube is not in the
    // corner map.
    const float value = built.tree.sampleValue({0.37f, 0.41f, 0.55f});
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(printed, "Orvanta WARN: should not happen (vertex not found)\n");
}

TEST(SampleTree, AfterBalancingEveryNeighbourExistsUnderSplitAncestorsAndSplitCellsHaveAllChildren) {
    // A dense cluster in one corner of the cube splits several levels deep.
    std::vector<Sample> samples = cubeSamples(200);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> nearCorner(0.05f, 0.2f);
    for (int i = 0; i < 3000; ++i) {
        Sample sample = samples.back();
        sample.position = Eigen::Vector3f(nearCorner(random), nearCorner(random), nearCorner(random));
        samples.push_back(sample);
    }
    BuiltTree built(samples, fineSettings());
    const SampleTree &tree = built.tree;
    const FusionSettings settings = fineSettings();
    // Makes sure that the cluster really drove the tree deep, since a shallow tree would give
    // balancing little to do.
    ASSERT_GE(tree.maxDepth(), 4);
    std::vector<CellKey> around;
    int checkedCells = 0;
    for (const auto &entry : tree.cells()) {
        const CellData &cell = entry.second;
        if (cell.hasChildren) {
            for (int i = 0; i < 8; ++i) EXPECT_NE(tree.findCell(childKey(entry.first, i)), nullptr);
        }
        // Cells split for their samples built their children while the
        // tree grew, so those children were listed before balancing.
        const bool splitForSamples = cell.hasChildren && cell.samples.size() >= settings.splitCount;
        if (!splitForSamples) continue;
        for (int i = 0; i < 8; ++i) {
            neighbourKeys(childKey(entry.first, i), around);
            for (const CellKey &neighbour : around) {
                ASSERT_NE(tree.findCell(neighbour), nullptr);
                // The loop has no step of its own: the body moves up to the parent. A neighbour at
                // depth 3 has its ancestors at depths 2, 1 and 0 checked, and the walk ends once
                // the root has been tested.
                for (CellKey up = neighbour; up.depth > 0;) {
                    up = parentKey(up);
                    ASSERT_NE(tree.findCell(up), nullptr);
                    EXPECT_TRUE(tree.findCell(up)->hasChildren);
                }
            }
            ++checkedCells;
        }
    }
    // The counter rises once per child, so more than 30 means at least four cells split for their
    // samples.
    EXPECT_GT(checkedCells, 30);
}

TEST(SampleTree, FitAndSurfaceQueriesOnAPlaneOfSamplesGiveThatPlane) {
    for (bool planeMode : {true, false}) {
        FusionSettings settings = fineSettings();
        settings.planeMode = planeMode;
        BuiltTree built(planeSamples(0.3f, 64), settings);
        SampleTree &tree = built.tree;
        // One query lies 0.02 above the plane and the other 0.01 below it, so the result must be
        // pulled onto the plane from either side.
        for (const Eigen::Vector3f &query : {Eigen::Vector3f(0.4f, 0.5f, 0.32f), Eigen::Vector3f(0.6f, 0.35f, 0.29f)}) {
            SampleTree::Fit fit;
            ASSERT_TRUE(tree.fitNeighbourhood(query, 0.05f, fit)) << planeMode;
            EXPECT_NEAR(fit.position.z(), 0.3f, 1e-5f);
            EXPECT_NEAR((fit.position.head<2>() - query.head<2>()).norm(), 0.0f, 0.01f);
            EXPECT_NEAR((fit.normal - Eigen::Vector3f(0.0f, 0.0f, -1.0f)).norm(), 0.0f, 1e-5f);
            SampleTree::SurfacePoint surface;
            ASSERT_TRUE(tree.surfaceAt(query, surface)) << planeMode;
            EXPECT_NEAR(surface.position.z(), 0.3f, 1e-5f) << planeMode;
            // The two normals are opposite: the fit keeps the samples' direction into the surface,
            // -z, while the surface point's normal faces out of it, +z.
            EXPECT_NEAR((surface.normal - Eigen::Vector3f::UnitZ()).norm(), 0.0f, 1e-5f) << planeMode;
        }
    }
}

TEST(SampleTree, FindsASampleWithinTheReachAndNoneBeyondIt) {
    // Samples at ((i + 0.5) / 64, (j + 0.5) / 64, 0.3); the queries sit
    // above or beside sample (31, 31), next to the cells' boundary at 0.5.
    BuiltTree built(planeSamples(0.3f, 64), fineSettings());
    const float at = 31.5f / 64.0f;
    struct Case {
        Eigen::Vector3f offset;
        float reach;
        bool found;
    };
    // The first two pairs straddle their reach, above the plane and below it. The fifth query has
    // x = 0.522, across the boundary at 0.5, and its nearest sample is in column 33 at 0.5234,
    // about 0.03 away. In the last, the plane is 0.6 away and the outlier at (1, 1, 1) about 0.73,
    // both beyond 0.5.
    for (const Case &c : std::vector<Case>{{{0.0f, 0.0f, 0.049f}, 0.05f, true},
                                           {{0.0f, 0.0f, 0.051f}, 0.05f, false},
                                           {{0.0f, 0.0f, -0.19f}, 0.2f, true},
                                           {{0.0f, 0.0f, -0.21f}, 0.2f, false},
                                           {{0.03f, 0.0f, 0.03f}, 0.05f, true},
                                           {{0.0f, 0.0f, 0.6f}, 0.5f, false}}) {
        const Eigen::Vector3f query = Eigen::Vector3f(at, at, 0.3f) + c.offset;
        EXPECT_EQ(built.tree.hasSampleWithin(query, c.reach), c.found) << query.transpose() << " reach " << c.reach;
    }
}

TEST(SampleTree, NeighbourhoodFitFailsWithFewerSamplesThanItsSize) {
    // A reach of 1 around the centre covers the whole cube, whose corners are 0.87 away, so the
    // fit can fail only for the number of samples and not for their distance.
    BuiltTree built(cubeSamples(30), fineSettings());
    SampleTree::Fit fit;
    EXPECT_FALSE(built.tree.fitNeighbourhood(Eigen::Vector3f::Constant(0.5f), 1.0f, fit));
}

} // namespace
} // namespace reconstruction
