/*
 * Checks that AffineAnchors can pull a drifted track point back to where its patch now lies.
 * addIfMissing keeps a patch under a track's id from the image it was found in, so it has to come
 * before refine, which fits that patch to another image and moves the point in place. keepOnly
 * drops the tracks that are not listed. The second images are made by known warps, so the true
 * position of each point can be computed.
 */
#include "tracker/flow/affine_anchor.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using test::denseTexture;
using tracker::AffineAnchors;
using tracker::Feature;

// Scale and turn act about pixel 0, 0 and not the image centre, so dx and dy also bring the
// patches back near their start. For "nearer", the point 100, 100 goes to 108 - 6 = 102 and 108 -
// 9 = 99.
struct Warp {
    const char *name;
    double scale, degrees, shear, dx, dy;
};

// The first image's pixel p is seen at matrix * p + shift in the second.
cv::Matx23d warpOf(const Warp &w) {
    // Scale is folded into the cosine and sine, and shear only adds to x in proportion to y. For
    // "turned", 100, 100 lands near 100.9, 100.3.
    const double a = w.degrees * M_PI / 180.0, c = std::cos(a) * w.scale, s = std::sin(a) * w.scale;
    return {c, -s + w.shear, w.dx, s, c, w.dy};
}

Feature::Point moved(const cv::Matx23d &m, Feature::Point p) {
    return {float(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)), float(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2))};
}

double distance(Feature::Point a, Feature::Point b) { return std::hypot(double(a.x) - b.x, double(a.y) - b.y); }

class AnchorWarps : public ::testing::TestWithParam<Warp> {};

// A track whose flow left it 0.8 px off is fitted back to within 0.1 px (the
// bilinear sampling's own error) of the truth, however
// the view stretched, turned or sheared its patch since it was found.
TEST_P(AnchorWarps, FitPutsADriftedPointBackOnTheTruth) {
    // Blurred a little, as a camera's optics and a renderer's filtering do.
    cv::Mat first;
    cv::GaussianBlur(denseTexture(200, 200, 3), first, cv::Size(), 1.0);
    const cv::Matx23d warp = warpOf(GetParam());
    cv::Mat second;
    // Without the inverse-map flag, warpAffine reads the matrix as leading from first to second,
    // the same direction moved uses below; the two must agree for the truth to hold. The reflected
    // border fills uncovered areas with texture in place of a black edge.
    cv::warpAffine(first, second, cv::Mat(warp), first.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    AffineAnchors anchors(15);
    int id = 0;
    for (float y : {70.0f, 100.0f, 130.0f}) {
        for (float x : {70.0f, 100.0f, 130.0f}) {
            const Feature::Point found{x, y};
            anchors.addIfMissing(id, first, found);
            const Feature::Point truth = moved(warp, found);
            // The offset is about 0.78 px long, so passing the 0.1 px limit takes a real
            // correction.
            Feature::Point point{truth.x + 0.6f, truth.y - 0.5f};
            ASSERT_TRUE(anchors.refine(id, second, point)) << GetParam().name << " at " << x << ", " << y;
            EXPECT_LT(distance(point, truth), 0.1) << GetParam().name << " at " << x << ", " << y;
            ++id;
        }
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Views, AnchorWarps,
                         ::testing::Values(Warp{"shifted", 1.0, 0.0, 0.0, 3.3, -2.1},
                                           Warp{"nearer", 1.08, 0.0, 0.0, -6.0, -9.0},
                                           Warp{"turned", 1.0, 5.0, 0.0, 10.0, -8.0},
                                           Warp{"sheared", 1.0, 0.0, 0.06, -4.0, 1.5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AffineAnchors, LeavesPointsItCannotFitWhereTheyAre) {
    const cv::Mat textured = denseTexture(200, 200, 5);
    const cv::Mat flat(200, 200, CV_8UC1, cv::Scalar(90));
    AffineAnchors anchors(15);
    anchors.addIfMissing(1, flat, {100.0f, 100.0f});
    anchors.addIfMissing(2, textured, {100.0f, 100.0f});
    // Tracks 2 and 3 get anchors, while track 1 on the flat image gets none, hence a size of 2.
    anchors.addIfMissing(3, textured, {100.0f, 100.0f});
    EXPECT_EQ(anchors.size(), 2u) << "a flat patch makes no anchor";
    anchors.addIfMissing(4, cv::Mat(1, 1, CV_8UC1, cv::Scalar(90)), {0.0f, 0.0f});
    // Rows come first in the constructor: this image has 40 columns but a single row.
    anchors.addIfMissing(5, cv::Mat(1, 40, CV_8UC1, cv::Scalar(90)), {20.0f, 0.0f});
    EXPECT_EQ(anchors.size(), 2u) << "an image too small to sample makes no anchor";
    struct Case {
        const char *what;
        int id;
        cv::Mat image;
        Feature::Point point;
    };
    // A 15 pixel window reaches 7 pixels to each side, so at x = 6 it would begin at -1. Track 2
    // has an anchor, so its two cases fail on the image or the position and not on the lookup.
    const std::vector<Case> cases{
        {"no anchor", 1, textured, {100.0f, 100.0f}},
        {"patch gone from the image", 2, flat, {100.0f, 100.0f}},
        {"window over the border", 2, textured, {6.0f, 100.0f}},
        {"unknown track", 9, textured, {100.0f, 100.0f}},
    };
    for (const Case &c : cases) {
        Feature::Point point = c.point;
        // A failed fit must leave the point untouched, since the caller goes on with the value it
        // passed in.
        EXPECT_FALSE(anchors.refine(c.id, c.image, point)) << c.what;
        EXPECT_EQ(point.x, c.point.x) << c.what;
        EXPECT_EQ(point.y, c.point.y) << c.what;
    }
    // The patch found 30 px away is out of the fit's reach.
    const cv::Mat shifted = denseTexture(200, 200, 5, 30.0, 0.0);
    Feature::Point far{100.0f, 100.0f};
    EXPECT_FALSE(anchors.refine(2, shifted, far));
    EXPECT_EQ(far.x, 100.0f);
}

TEST(AffineAnchors, ForgetsTracksThatEnded) {
    const cv::Mat image = denseTexture(200, 200, 7);
    AffineAnchors anchors(15);
    // The tracks sit at x = 60, 80, 100 and 120. The image does not change below, so track 0 fails
    // only because its anchor is gone.
    for (int id = 0; id < 4; ++id) anchors.addIfMissing(id, image, {60.0f + 20.0f * float(id), 100.0f});
    anchors.keepOnly({1, 3});
    EXPECT_EQ(anchors.size(), 2u);
    Feature::Point point{60.0f, 100.0f};
    EXPECT_FALSE(anchors.refine(0, image, point));
    point = {80.0f, 100.0f};
    EXPECT_TRUE(anchors.refine(1, image, point));
}

TEST(AffineAnchors, RefusesWindowsWithoutACentre) {
    // An odd side such as 15 = 7 + 1 + 7 has a centre pixel. Side 3 has one too and is still
    // refused, so being odd is not enough.
    for (int side : {-1, 0, 3, 4, 16}) {
        const std::string message = errorOf([&] { AffineAnchors anchors(side); });
        EXPECT_EQ(message.rfind("Orvanta error: ", 0), 0u) << side << ": " << message;
    }
}

} // namespace
