/*
 * Checks how the UV mapper weighs key frames across a mesh instead of triangle by triangle. The
 * tests follow its cycle: clear, add candidates per triangle, compute weights over the triangle
 * list, then read the candidates back or ask which key frames to drop. On the plane grid an edge
 * changes the vertex column by at most one, so ring distances reduce to column differences and
 * expected weights can be written as functions of the column. A triangle's expected weight is its
 * candidate's weight times the mean of that function over its corners.
 */
#include "reconstruction/texture/uv_mapper.h"

#include "reconstruction/texture/texture_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

using reconstruction::TextureCandidate;
using reconstruction::UVMapper;

TextureCandidate candidateOf(std::uint32_t keyFrame, float weight) {
    TextureCandidate c;
    c.keyFrameId = keyFrame;
    c.weight = weight;
    return c;
}

// Corners are averaged one by one because the two triangles of a cell differ: in cell column 7 the
// lower one has vertex columns 7, 8, 8 and the upper one 7, 8, 7.
float meanOver(const test::PlaneGrid &grid, std::size_t triangle, const std::function<float(int)> &ofColumn) {
    float sum = 0.0f;
    for (const std::int64_t v : grid.triangles[triangle]) sum += ofColumn(grid.columnOf(v));
    return sum / 3.0f;
}

// Only the edge between seen and unseen cells counts as patch border, not the edge of the mesh:
// the strip is four cells high, so otherwise no vertex could be five rings inside.
TEST(UVMapper, KeyFrameReachesFullWeightFiveVertexRingsInsideWhatItSees) {
    // The key frame sees the cells of columns 5 to 24 of a 30-column strip: a
    // vertex's weight is its distance in rings from the patch border, over 5.
    const test::PlaneGrid grid(30, 4, 0.1f);
    const auto mapper = UVMapper::create();
    mapper->clear();
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        const int column = grid.cellColumnOf(t);
        if (column >= 5 && column < 25) mapper->addCandidate(std::int32_t(t), candidateOf(1, 0.8f));
    }
    mapper->computeWeights(grid.triangles);
    // Valid for vertex columns 5 to 25, the only ones asked for. The lower triangle of cell column
    // 7 has corner weights 0.4, 0.6 and 0.6, mean 0.533, so its 0.8 becomes about 0.427.
    const auto ringWeight = [](int column) { return float(std::min({column - 5, 25 - column, 5})) / 5.0f; };
    // The list is reused across triangles without clearing, so getCandidates has to replace its
    // content.
    std::vector<TextureCandidate> out;
    int fullWeight = 0;
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        SCOPED_TRACE(t);
        mapper->getCandidates(std::int32_t(t), out);
        const int column = grid.cellColumnOf(t);
        if (column < 5 || column >= 25) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].weight, 0.8f * meanOver(grid, t, ringWeight), 1e-6f);
        if (out[0].weight == 0.8f) ++fullWeight;
    }
    // Only the cells of columns 10 to 19 have all corners five rings inside.
    EXPECT_EQ(fullWeight, 10 * 2 * 4);
}

TEST(UVMapper, KeyFrameContributesOneRingBeyondWhereItIsBest) {
    // Both key frames see the whole strip; 1 is best left of column 10, 2 right
    // of it. Each keeps full weight on the vertices of its best triangles,
    // half on the next ring and nothing beyond.
    const test::PlaneGrid grid(20, 2, 0.1f);
    const auto mapper = UVMapper::create();
    mapper->clear();
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        const bool left = grid.cellColumnOf(t) < 10;
        mapper->addCandidate(std::int32_t(t), candidateOf(1, left ? 1.0f : 0.2f));
        mapper->addCandidate(std::int32_t(t), candidateOf(2, left ? 0.2f : 1.0f));
    }
    mapper->computeWeights(grid.triangles);
    // Column 10 belongs to triangles of both sides, so both key frames have full weight there. In
    // cell column 10 the lower triangle gives key frame 1 the corner weights 1, 0.5 and 0.5, hence
    // 0.2 · 0.667 = 0.133; in cell column 12 it gets zero.
    const auto falloff1 = [](int column) { return column <= 10 ? 1.0f : column == 11 ? 0.5f : 0.0f; };
    const auto falloff2 = [](int column) { return column >= 10 ? 1.0f : column == 9 ? 0.5f : 0.0f; };
    std::vector<TextureCandidate> out;
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        SCOPED_TRACE(t);
        const bool left = grid.cellColumnOf(t) < 10;
        std::map<std::uint32_t, float> expected;
        const float w1 = (left ? 1.0f : 0.2f) * meanOver(grid, t, falloff1);
        const float w2 = (left ? 0.2f : 1.0f) * meanOver(grid, t, falloff2);
        // A key frame whose weight falls to zero is expected to be missing from the list, not
        // present with weight 0.
        if (w1 > 0.0f) expected[1] = w1;
        if (w2 > 0.0f) expected[2] = w2;
        mapper->getCandidates(std::int32_t(t), out);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // An id that was not expected makes operator[] insert 0, so a returned weight clearly
            // above zero fails here.
            EXPECT_NEAR(out[i].weight, expected[out[i].keyFrameId], 1e-6f);
            if (i > 0) EXPECT_GE(out[i - 1].weight, out[i].weight);
        }
        EXPECT_EQ(out.front().keyFrameId, left ? 1u : 2u);
    }
}

// At most one key frame is expected per call: the one that is best in the fewest triangles. If
// that is the oldest or the newest, nothing is removed and the next fewest is not tried, even when
// the limit is exceeded.
TEST(UVMapper, KeyFramesToRemoveSpareTheOldestAndTheNewest) {
    struct Case {
        const char *name;
        // Triangles where key frame 1, 2 and 3 is the best source.
        int best1, best2, best3;
        int limit;
        std::vector<std::int32_t> removed;
    };
    // The three counts of a case add up to the 12 triangles of the 6 × 1 grid. With 5, 2, 5,
    // triangles 0 to 4 go to key frame 1, 5 and 6 to key frame 2, and the rest to key frame 3.
    const Case cases[] = {
        {"middle has fewest", 5, 2, 5, 1, {2}}, {"oldest has fewest", 2, 5, 5, 1, {}},
        {"newest has fewest", 5, 5, 2, 1, {}},  {"equal counts: smaller id, the oldest", 4, 4, 4, 1, {}},
        {"within the limit", 5, 2, 5, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const test::PlaneGrid grid(6, 1, 0.1f);
        const auto mapper = UVMapper::create();
        mapper->clear();
        for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
            const std::uint32_t best = int(t) < c.best1 ? 1u : int(t) < c.best1 + c.best2 ? 2u : 3u;
            for (std::uint32_t k = 1; k <= 3; ++k)
                mapper->addCandidate(std::int32_t(t), candidateOf(k, k == best ? 1.0f : 0.5f));
        }
        mapper->computeWeights(grid.triangles);
        // The stale 99 has to disappear, even in the cases where no key frame is selected.
        std::vector<std::int32_t> removed{99};
        mapper->selectKeyFramesToRemove(c.limit, removed);
        EXPECT_EQ(removed, c.removed);
        std::vector<TextureCandidate> out;
        // A removed key frame must also vanish from the candidates already weighted, or triangles
        // would still be textured from it.
        for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
            mapper->getCandidates(std::int32_t(t), out);
            for (const TextureCandidate &candidate : out) {
                EXPECT_EQ(std::count(c.removed.begin(), c.removed.end(), std::int32_t(candidate.keyFrameId)), 0);
            }
        }
    }
}

TEST(UVMapper, CandidatesOfAnotherSurfaceAreRefused) {
    const test::PlaneGrid grid(1, 1, 0.1f);
    const auto mapper = UVMapper::create();
    // The grid has only triangles 0 and 1. Index 2 is accepted here, as the mapper does not know
    // the surface yet, and is refused once computeWeights gets the triangle list.
    mapper->addCandidate(2, candidateOf(1, 1.0f));
    EXPECT_THROW(mapper->computeWeights(grid.triangles), std::runtime_error);
    mapper->clear();
    // The list starts with an old entry to show that asking for a triangle without candidates
    // empties it.
    std::vector<TextureCandidate> out{candidateOf(5, 1.0f)};
    mapper->getCandidates(2, out);
    EXPECT_TRUE(out.empty());
}

} // namespace
