/*
 * Checks the first half of texturing one triangle: which key frames can supply its pixels, and how
 * their candidates become weighted sources. Most tests place pinhole cameras around one small
 * triangle, pass the resulting key frames to appendImageCandidates and inspect the image points
 * and weights that come back. The last two tests go on to appendTriangleSources, which turns a
 * candidate list into final sources under the blending and colour-fallback settings. The expected
 * numbers follow from the camera geometry, so a change to the pinhole view or to the triangle
 * changes them too.
 */
#include "reconstruction/texture/texture_sources.h"

#include "reconstruction/texture/texture_scenes.h"

#include <gtest/gtest.h>

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TextureKeyFrame;
using reconstruction::TextureSourceSettings;
using reconstruction::TextureTriangle;
using reconstruction::TriangleSource;

// A triangle of 0.2 m legs at the origin in the plane z = 0.
TextureTriangle smallTriangle(const Eigen::Vector3f &firstNormal) {
    TextureTriangle t;
    // The corners run counter-clockwise seen from +z, so the geometric normal is +z; swapping two
    // of them would flip the facing tests.
    t.corners = {Eigen::Vector3f(0.0f, 0.0f, 0.0f), Eigen::Vector3f(0.2f, 0.0f, 0.0f),
                 Eigen::Vector3f(0.0f, 0.2f, 0.0f)};
    t.firstNormal = firstNormal;
    return t;
}

std::vector<TextureCandidate> candidatesFrom(const TextureTriangle &triangle, const test::PinholeView &view) {
    // The id 4 is arbitrary but non-zero, which tells it apart from the id 0 that colour-only
    // fallback sources carry.
    const TextureKeyFrame keyFrame = view.keyFrame(4);
    std::vector<TextureCandidate> out;
    // The candidate search gets a pointer to the local key frame, which therefore has to live
    // until the call returns; the candidates are read only afterwards.
    reconstruction::appendImageCandidates(triangle, {&keyFrame}, view.width, view.height, out);
    return out;
}

TEST(TextureSources, TriangleFacingAwayFromItsFirstNormalTakesNoImage) {
    EXPECT_TRUE(reconstruction::facesItsFirstNormal(smallTriangle(Eigen::Vector3f::UnitZ())));
    // A first normal at right angles to the triangle's own normal gives a dot product of zero and
    // still counts as facing; only a negative one, as with -z below, is refused.
    EXPECT_TRUE(reconstruction::facesItsFirstNormal(smallTriangle(Eigen::Vector3f::UnitX())));
    EXPECT_FALSE(reconstruction::facesItsFirstNormal(smallTriangle(-Eigen::Vector3f::UnitZ())));
}

TEST(TextureSources, HeadOnViewGivesTheCornersInTheImageAndItsWeight) {
    // 2 m above the origin looking straight down: the camera's axis is -z,
    // image x along +x and image y along -y.
    const test::PinholeView view({0.0, 0.0, 2.0}, {0.0, 0.0, 0.0});
    const std::vector<TextureCandidate> out = candidatesFrom(smallTriangle(Eigen::Vector3f::UnitZ()), view);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keyFrameId, 4u);
    EXPECT_FALSE(out[0].colorOnly);
    // Corner (0.2, 0, 0) lies 10 pixels right of the centre (80, 60).
    EXPECT_NEAR(out[0].imagePoints[0][0], 80.0f / 160.0f, 1e-6f);
    // Image points are fractions of the image size with v counted from the bottom, hence the 1 - y
    // / height.
    EXPECT_NEAR(out[0].imagePoints[0][1], 1.0f - 60.0f / 120.0f, 1e-6f);
    EXPECT_NEAR(out[0].imagePoints[1][0], 90.0f / 160.0f, 1e-6f);
    // Corner (0, 0.2, 0) projects to y = 60 - 100 · 0.2 / 2 = 50, so its v is about 0.583, above
    // the centre because image y runs along -y.
    EXPECT_NEAR(out[0].imagePoints[2][1], 1.0f - 50.0f / 120.0f, 1e-6f);
    // Facing: cosine of the view angle times that of the off-axis angle, over
    // distance + 1.
    const Eigen::Vector3d centroid(0.2 / 3, 0.2 / 3, 0.0);
    const double distance = (centroid - Eigen::Vector3d(0.0, 0.0, 2.0)).norm();
    // The camera's axis is parallel to the plane's normal, so the view angle and the off-axis
    // angle are equal and one cosine serves for both. Here distance is about 2.0022 and cosine
    // about 0.9989, which gives a weight near 0.332.
    const double cosine = 2.0 / distance;
    EXPECT_NEAR(out[0].weight, cosine * cosine / (distance + 1.0), 1e-6);
}

TEST(TextureSources, ViewsThatCannotTextureTheTriangle) {
    struct Case {
        const char *name;
        Eigen::Vector3d position, target;
        Eigen::Vector3f firstNormal;
    };
    // Each case is meant to fail for one reason. From behind, the triangle projects well inside
    // the image and only its side is wrong. Behind the camera, its depth is -2 and project()
    // returns false. Edge-on, the camera lies in the triangle's plane. At the border, 0.1 m
    // distance makes 1000 pixels per metre: corner 0 lands inside at (30, 110), but corner 1 lands
    // at x = 230 and corner 2 at y = -90.
    const Case cases[] = {
        {"seen from behind its normal", {0.0, 0.0, -2.0}, {0.0, 0.0, 0.0}, Eigen::Vector3f::UnitZ()},
        {"behind the camera", {0.0, 0.0, 2.0}, {0.0, 0.0, 4.0}, Eigen::Vector3f::UnitZ()},
        {"edge-on", {-3.0, 0.07, 0.0}, {0.0, 0.07, 0.0}, Eigen::Vector3f::UnitZ()},
        // Near enough that the corners fall outside the 160 × 120 image.
        {"crossing the image border", {0.05, 0.05, 0.1}, {0.05, 0.05, 0.0}, Eigen::Vector3f::UnitZ()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(candidatesFrom(smallTriangle(c.firstNormal), test::PinholeView(c.position, c.target)).empty());
    }
}

TEST(TextureSources, TriangleCrossingEveryImageBorderHasNoSourceWithoutColourFallback) {
    // At 0.1 m the left camera sees corner 0 at (130, 110) but corner 1 at x = 330, while the
    // right one sees corner 1 at (130, 110) but corner 0 at x = -70. Each image holds part of the
    // triangle, yet one corner outside is enough to lose the candidate.
    const test::PinholeView left({-0.05, 0.05, 0.1}, {-0.05, 0.05, 0.0});
    const test::PinholeView right({0.15, 0.05, 0.1}, {0.15, 0.05, 0.0});
    const TextureKeyFrame a = left.keyFrame(1), b = right.keyFrame(2);
    std::vector<TextureCandidate> candidates;
    reconstruction::appendImageCandidates(smallTriangle(Eigen::Vector3f::UnitZ()), {&a, &b}, 160, 120, candidates);
    EXPECT_TRUE(candidates.empty());
    std::vector<TriangleSource> sources;
    // The settings are colour fallback first, then blending; with the fallback off, an empty
    // candidate list adds no source at all.
    reconstruction::appendTriangleSources(3, candidates, {}, TextureSourceSettings{false, true}, sources);
    EXPECT_TRUE(sources.empty());
}

TEST(TextureSources, SourcesOfATriangle) {
    const auto candidate = [](std::uint32_t id, float weight, bool colorOnly = false) {
        TextureCandidate c;
        c.keyFrameId = id;
        c.weight = weight;
        c.colorOnly = colorOnly;
        return c;
    };
    const std::array<std::array<std::uint8_t, 3>, 3> colours{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    struct Case {
        const char *name;
        std::vector<TextureCandidate> candidates;
        TextureSourceSettings settings;
        // (key frame, weight, colour only) per source.
        std::vector<std::tuple<std::uint32_t, float, bool>> expected;
    };
    // Candidates are listed best first, as the mapper returns them. Blending divides by the sum of
    // weights: 0.3 / (0.3 + 0.1) = 0.75 and 0.1 / 0.4 = 0.25. A source that stands alone gets
    // weight 1 whatever its candidate's weight was.
    const std::vector<Case> cases = {
        {"no image, no fallback", {}, {false, true}, {}},
        {"no image, colour fallback", {}, {true, true}, {{0, 1.0f, true}}},
        {"blended weights sum to one",
         {candidate(3, 0.3f), candidate(5, 0.1f)},
         {false, true},
         {{3, 0.75f, false}, {5, 0.25f, false}}},
        {"without blending the best alone",
         {candidate(3, 0.3f), candidate(5, 0.1f)},
         {false, false},
         {{3, 1.0f, false}}},
        {"colour-only first stands alone",
         {candidate(0, 0.3f, true), candidate(5, 0.1f)},
         {true, true},
         {{0, 1.0f, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One source is already in the list, so the size check and the i + 1 below prove that the
        // call appends instead of replacing.
        std::vector<TriangleSource> sources{TriangleSource{}};
        reconstruction::appendTriangleSources(7, c.candidates, colours, c.settings, sources);
        ASSERT_EQ(sources.size(), c.expected.size() + 1);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const TriangleSource &s = sources[i + 1];
            EXPECT_EQ(s.triangle, 7u);
            EXPECT_EQ(s.candidate.keyFrameId, std::get<0>(c.expected[i]));
            EXPECT_FLOAT_EQ(s.candidate.weight, std::get<1>(c.expected[i]));
            EXPECT_EQ(s.candidate.colorOnly, std::get<2>(c.expected[i]));
            // The triangle's own colours are expected only where the fallback made the source; a
            // colour-only candidate passed in has its own vertexColors, which this test leaves
            // unset.
            if (s.candidate.colorOnly && s.candidate.keyFrameId == 0 && c.candidates.empty()) {
                EXPECT_EQ(s.candidate.vertexColors, colours);
            }
        }
    }
}

} // namespace
