/*
 * Checks that a plane-to-image homography fitted from point pairs predicts pixels well outside the
 * fitted points, and that unusable input yields no result. The image points come from pushing
 * plane points through one known matrix, so each prediction has an exact reference. Both the fit
 * and the evaluation at a point return something that tests false on failure, which is why it is
 * checked before being dereferenced.
 */
#include "calibration/calibration_pattern/tag_homography.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <vector>

namespace {

using calibcore::PlaneHomography;

// A strong perspective: a grid plane seen at a slant, pixels in the hundreds.
const Eigen::Matrix3d TRUTH = (Eigen::Matrix3d() << 40, 6, 300, -4, 35, 200, 0.03, 0.01, 1).finished();

Eigen::Vector2d through(const Eigen::Matrix3d &H, const Eigen::Vector2d &p) {
    return (H * p.homogeneous()).hnormalized();
}

TEST(PlaneHomography, RecoversAPerspectiveFromFourOrManyPoints) {
    struct Case {
        const char *name;
        std::vector<Eigen::Vector2d> plane;
    };
    std::vector<Eigen::Vector2d> grid;
    for (int r = 0; r < 3; ++r) {
        // The grid spans 0 to 2.6 both ways, so (3.9, 2.6) and (-1.3, 3.9) below are
        // extrapolations for it too.
        for (int c = 0; c < 3; ++c) grid.emplace_back(1.3 * c, 1.3 * r);
    }
    for (const Case &c : {Case{"one tag's corners", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, Case{"nine points", grid}}) {
        std::vector<Eigen::Vector2d> image;
        for (const Eigen::Vector2d &p : c.plane) image.push_back(through(TRUTH, p));
        const auto fitted = PlaneHomography::fit(c.plane, image);
        ASSERT_TRUE(fitted) << c.name;
        // Two and a half tag pitches away, where the grid's growth reaches.
        for (const Eigen::Vector2d &far : {Eigen::Vector2d(3.9, 2.6), Eigen::Vector2d(-1.3, 3.9)}) {
            const auto predicted = (*fitted)(far);
            ASSERT_TRUE(predicted) << c.name;
            EXPECT_LT((*predicted - through(TRUTH, far)).norm(), 1e-8) << c.name;
        }
    }
}

TEST(PlaneHomography, PointsThatFixNoneOrAPointBeyondTheHorizonGiveNothing) {
    const std::vector<Eigen::Vector2d> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<Eigen::Vector2d> image;
    for (const Eigen::Vector2d &p : square) image.push_back(through(TRUTH, p));
    // A homography has eight degrees of freedom and a point pair fixes two, so three pairs are too
    // few.
    EXPECT_FALSE(PlaneHomography::fit({{0, 0}, {1, 0}, {2, 0}}, {image.begin(), image.begin() + 3}));
    EXPECT_FALSE(PlaneHomography::fit({{0, 0}, {1, 0}, {2, 0}, {3, 0}}, image)) << "on one line";
    EXPECT_FALSE(PlaneHomography::fit(square, {image.begin(), image.begin() + 3})) << "unpaired";
    const auto fitted = PlaneHomography::fit(square, image);
    ASSERT_TRUE(fitted);
    // TRUTH's horizon: 0.03 x + 0.01 y + 1 = 0.
    EXPECT_TRUE((*fitted)(Eigen::Vector2d(-30, 0)));
    // The divisor here is 0.03 * -40 + 1 = -0.2, against 0.1 at x = -30. Dividing anyway would
    // give a finite but meaningless pixel.
    EXPECT_FALSE((*fitted)(Eigen::Vector2d(-40, 0)));
}

} // namespace
