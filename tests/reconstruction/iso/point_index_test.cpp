/*
 * Checks grid coordinates, Morton codes and cell keys first, then the point index built on them.
 * The early tests compare key arithmetic with values worked out by hand in 2^20ths of the cube's
 * edge. The later ones build an index over seeded random samples and compare its cell ranges and
 * nearest-sample results with direct scans of the same vector. The index refers to samples by
 * number, so build, the queries and the checks must all see that vector in the same order.
 */
#include "reconstruction/iso/morton_grid.h"
#include "reconstruction/iso/point_index.h"
#include "support/ordered_draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using reconstruction::CellKey;
using reconstruction::GridCoordinates;
using reconstruction::MORTON_DEPTH;
using reconstruction::PointIndex;
using reconstruction::Sample;

// Coordinate of the cube's upper faces. A corner can take this value itself, which gives 2^20 + 1
// values per axis and so needs 21 bits, while a cell starts at least one cell width below it.
constexpr std::uint32_t FAR = 1u << 20;

// Bit b of x, y and z goes to bit 3b, 3b + 1 and 3b + 2 of the code. So x = 2, which is bit 1,
// gives 1 << 3 = 8, and bit 20 of the three axes fills bits 60 to 62.
TEST(MortonCode, InterleavesAxesAndRoundTrips) {
    EXPECT_EQ(reconstruction::mortonEncode({1, 0, 0}), 1u);
    EXPECT_EQ(reconstruction::mortonEncode({0, 1, 0}), 2u);
    EXPECT_EQ(reconstruction::mortonEncode({0, 0, 1}), 4u);
    EXPECT_EQ(reconstruction::mortonEncode({2, 0, 0}), 8u);
    // The far corner of the cube needs the 21st bit of every axis.
    EXPECT_EQ(reconstruction::mortonEncode({FAR, FAR, FAR}), 7ull << 60);
    std::mt19937 random(3);
    std::uniform_int_distribution<std::uint32_t> coordinate(0, FAR);
    for (int i = 0; i < 1000; ++i) {
        const GridCoordinates k{coordinate(random), coordinate(random), coordinate(random)};
        EXPECT_EQ(reconstruction::mortonDecode(reconstruction::mortonEncode(k)), k);
    }
}

TEST(MortonGrid, CoordinatesClampToTheCube) {
    reconstruction::MortonGrid grid; // centre 0, edge 1
    EXPECT_EQ(grid.cornerCoordinates({0.5f, 0.5f, 0.5f}, 3), (GridCoordinates{FAR, FAR, FAR}));
    // A cell at depth 3 is 2^17 wide. The upper face belongs to the last cell, which starts at 7 *
    // 2^17, although the nearest corner of the same point is FAR.
    EXPECT_EQ(grid.cellCoordinates({0.5f, 0.5f, 0.5f}, 3), (GridCoordinates{7u << 17, 7u << 17, 7u << 17}));
    // Outside: the nearest face.
    EXPECT_EQ(grid.cellCoordinates({-9.0f, 0.0f, 9.0f}, 1), (GridCoordinates{0, FAR / 2, FAR / 2}));
    // Corners round to the nearest: at depth 1 they lie at 0, 1/2 and 1 of the way.
    EXPECT_EQ(grid.cornerCoordinates({-0.3f, -0.2f, 0.3f}, 1), (GridCoordinates{0, FAR / 2, FAR}));
    // A cell's centre lies in the cell.
    const Eigen::Vector3f p(0.123f, -0.377f, 0.4f);
    for (int depth : {0, 4, 20}) {
        // The offset 0.5 asks for the middle of the cell, which is at most half a cell width from
        // p on each axis. At depth 20 that is about 4.8e-7, so the added 1e-6 absorbs float
        // rounding.
        const Eigen::Vector3f centre = grid.position(grid.cellCoordinates(p, depth), depth, 0.5f);
        EXPECT_LE((centre - p).cwiseAbs().maxCoeff(), 0.5f / float(1 << depth) + 1e-6f) << depth;
    }
}

TEST(CellKeys, ChildrenParentsNeighboursAndCorners) {
    const CellKey root;
    // The child number holds one bit per axis, x lowest: 5 is binary 101, hence x and z high.
    const CellKey child = reconstruction::childKey(root, 5); // high x, low y, high z
    EXPECT_EQ(reconstruction::mortonDecode(child.code), (GridCoordinates{FAR / 2, 0, FAR / 2}));
    CellKey cell = child;
    for (int depth = 1; depth < MORTON_DEPTH; ++depth) {
        // Steps of 3 modulo 8 pass through all eight child numbers before one repeats, so the
        // parent is recovered from differing low bits.
        const CellKey next = reconstruction::childKey(cell, (depth * 3) % 8);
        EXPECT_EQ(reconstruction::parentKey(next), cell) << depth;
        cell = next;
    }
    EXPECT_EQ(cell.depth, MORTON_DEPTH);

    // One vector serves all the calls below, and each must replace its content: the count goes
    // from 7 to 26, not to 33.
    std::vector<CellKey> keys;
    reconstruction::neighbourKeys(root, keys);
    EXPECT_TRUE(keys.empty());
    // At depth 1 the cube has 2 x 2 x 2 cells, and each touches the other seven.
    reconstruction::neighbourKeys(child, keys);
    EXPECT_EQ(keys.size(), 7u);
    // The path 5, 0, 7 leads to cell (5, 1, 5) of the 8 x 8 x 8 cells at depth 3. It touches no
    // face of the cube, so all 26 neighbours exist.
    reconstruction::neighbourKeys(reconstruction::childKey(reconstruction::childKey(child, 0), 7), keys);
    EXPECT_EQ(keys.size(), 26u);

    EXPECT_EQ(reconstruction::cellCorner(child, 7), (GridCoordinates{FAR, FAR / 2, FAR}));
    reconstruction::cellsAroundCorner({FAR / 2, FAR / 2, FAR / 2}, 1, keys);
    EXPECT_EQ(keys.size(), 8u);
    // Cells outside the cube are left out, so its far corner has one cell around it instead of
    // eight.
    reconstruction::cellsAroundCorner({FAR, FAR, FAR}, 3, keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(reconstruction::mortonDecode(keys[0].code), (GridCoordinates{7u << 17, 7u << 17, 7u << 17}));
    // Cells are FAR / 4 wide here. The corner lies on the cube's boundary in x and z, leaving one
    // choice each, and between two cells in y: 1 * 2 * 1 = 2.
    reconstruction::cellsAroundCorner({0, FAR / 4, FAR}, 2, keys);
    EXPECT_EQ(keys.size(), 2u);
}

std::vector<Sample> randomSamples(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> cluster(0.0f, 0.3f);
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    std::vector<Sample> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Half clustered, half spread: cells of very different fill.
        if (i % 2 == 0) {
            samples[i].position = test::drawVector<3>(cluster, random);
        } else {
            const Eigen::Vector3f unit = test::drawVector<3>(spread, random);
            // The spread half fills a box of 2 x 1 x 2 centred at z = 2, away from the cluster at
            // the origin, so the samples are neither centred on zero nor cubic in extent.
            samples[i].position = Eigen::Vector3f(unit.x(), 0.5f * unit.y(), 2.0f + unit.z());
        }
    }
    return samples;
}

// With no samples the grid stays at centre 0 and edge 1, and a search must still end with an empty
// result.
TEST(PointIndex, EmptyIndexKeepsItsGrid) {
    PointIndex index;
    index.build({});
    EXPECT_EQ(index.grid().centre, Eigen::Vector3f::Zero());
    EXPECT_EQ(index.grid().edge, 1.0f);
    EXPECT_EQ(index.cellRange({}).size(), 0u);
    std::vector<Sample> none;
    index.findNearest(none, Eigen::Vector3f::Zero(), 3, 0.1f, 10.0f);
    EXPECT_TRUE(index.nearest().empty());
}

// Codes are sorted, and a cell's samples share the leading bits of their codes, so each cell is
// one contiguous range and its children follow one another in child order.
TEST(PointIndex, ChildRangesPartitionTheirParent) {
    const std::vector<Sample> samples = randomSamples(3000, 1);
    PointIndex index;
    index.build(samples);
    EXPECT_TRUE(std::is_sorted(index.codes().begin(), index.codes().end()));
    const PointIndex::Range all = index.cellRange({});
    EXPECT_EQ(all.begin, 0u);
    EXPECT_EQ(all.end, samples.size());
    // Walk down the fullest child a few levels, and one deepest cell.
    CellKey cell;
    for (int depth = 0; depth < 8; ++depth) {
        const PointIndex::Range parent = index.cellRange(cell);
        // End of the previous child's range. Each child must begin exactly there and the last must
        // end with the parent, which rules out gaps and overlaps, also around empty children.
        std::size_t at = parent.begin;
        CellKey fullest = cell;
        std::size_t most = 0;
        for (int i = 0; i < 8; ++i) {
            const CellKey child = reconstruction::childKey(cell, i);
            const PointIndex::Range range = index.cellRange(child);
            EXPECT_EQ(range.begin, at) << "depth " << depth << " child " << i;
            at = range.end;
            // Every sample of the range lies in the child's cell.
            for (std::size_t k = range.begin; k < range.end; ++k) {
                const auto &p = samples[index.order()[k]].position;
                EXPECT_EQ(reconstruction::mortonEncode(index.grid().cellCoordinates(p, child.depth)), child.code);
            }
            // A parent with samples has at least one child with samples, so the walk never
            // descends into an empty cell.
            if (range.size() > most) most = range.size(), fullest = child;
        }
        EXPECT_EQ(at, parent.end);
        cell = fullest;
    }
    const auto &first = samples[index.order()[0]].position;
    const CellKey finest{reconstruction::mortonEncode(index.grid().cellCoordinates(first, MORTON_DEPTH)), MORTON_DEPTH};
    EXPECT_GE(index.cellRange(finest).size(), 1u);
}

// Reference answer: the squared distances of all samples within maxRadius, boundary included, in
// ascending order. It isn't cut to k; the caller does that.
std::vector<float> bruteForce(const std::vector<Sample> &samples, const Eigen::Vector3f &q, float maxRadius) {
    std::vector<float> squared;
    for (const Sample &s : samples) {
        const float d2 = (s.position - q).squaredNorm();
        if (d2 <= maxRadius * maxRadius) squared.push_back(d2);
    }
    std::sort(squared.begin(), squared.end());
    return squared;
}

TEST(PointIndex, NearestSamplesAgreeWithBruteForce) {
    const std::vector<Sample> samples = randomSamples(2000, 2);
    PointIndex index;
    index.build(samples);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> where(-1.2f, 1.2f);
    int exactChecks = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3f unit = test::drawVector<3>(where, random);
        const Eigen::Vector3f q(unit.x(), unit.y(), 1.0f + 1.5f * unit.z());
        // k runs through 1, 2, 4, 8, 16 and 32.
        const std::size_t k = std::size_t(1) << (trial % 6);
        const float startRadius = trial % 3 == 0 ? 0.01f : 0.1f;
        // Of five successive trials, two use 0.1, two use 0.4 and one uses 10, so both tight and
        // practically unlimited searches occur.
        const float maxRadius = std::array<float, 3>{0.1f, 0.4f, 10.0f}[std::size_t(trial % 5 % 3)];
        // The returned depth is that of the cells searched; the guarantee checked below depends on
        // their size.
        const std::int32_t depth = index.findNearest(samples, q, k, startRadius, maxRadius);
        std::vector<float> found;
        std::set<std::uint64_t> distinct;
        for (const auto &[i, d2] : index.nearest()) {
            EXPECT_FLOAT_EQ(d2, (samples[i].position - q).squaredNorm());
            found.push_back(d2);
            distinct.insert(i);
        }
        std::sort(found.begin(), found.end());
        ASSERT_EQ(distinct.size(), found.size());
        ASSERT_LE(found.size(), k);
        const std::vector<float> truth = bruteForce(samples, q, maxRadius);
        // The searched cells reach at least half a cell around the query:
        // every sample that near is found, in order.
        const float reach = 0.5f * index.grid().edge / float(1 << depth);
        // Number of true neighbours strictly nearer than reach, at most k. With edge 4 and depth
        // 3, reach is 0.25, so only squared distances below 0.0625 count. Farther samples may be
        // missed without failing the test.
        const std::size_t sure =
            std::min<std::size_t>(k, std::lower_bound(truth.begin(), truth.end(), reach * reach) - truth.begin());
        ASSERT_GE(found.size(), sure) << "trial " << trial;
        for (std::size_t j = 0; j < sure; ++j) EXPECT_EQ(found[j], truth[j]) << "trial " << trial << " rank " << j;
        // Counts trials where the guarantee covers the whole answer. Where sure is 0 the rank
        // comparison checks nothing, so a minimum of such trials is demanded at the end.
        if (sure == std::min(k, truth.size())) ++exactChecks;
        // Everything found lies within the maximum radius.
        if (!found.empty()) {
            EXPECT_LE(found.back(), maxRadius * maxRadius);
        }
    }
    EXPECT_GT(exactChecks, 100) << "the fixture should mostly test complete answers";
}

TEST(PointIndex, FewerSamplesThanAskedForGivesAllWithinReach) {
    const std::vector<Sample> samples = randomSamples(40, 9);
    PointIndex index;
    index.build(samples);
    const Eigen::Vector3f q(0.1f, 0.0f, 0.5f);
    index.findNearest(samples, q, 100, 0.01f, 100.0f);
    EXPECT_EQ(index.nearest().size(), samples.size());
    // With k above the number of samples, only the radius limits the result, so it must equal the
    // unshortened reference list.
    index.findNearest(samples, q, 100, 0.01f, 1.0f);
    std::vector<float> found;
    for (const auto &entry : index.nearest()) found.push_back(entry.second);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, bruteForce(samples, q, 1.0f));
}

} // namespace
