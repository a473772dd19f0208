// A tag's flat tips placed on its whole printed face: rhombi of a squeezed
// view whose blur spans their black border, started where edge lines leave
// such a tip (along its edges, with the edges a little turned and the cells'
// size a little off), and the cases where the face must leave the tip alone.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/apriltag_library.h"
#include "calibration/calibration_pattern/tag_face_tip_fit.h"
#include "calibration/calibration_pattern/tag_grid_growth.h"

#include "squeezed_grid.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace face_tip {

using calibtest::SQUEEZED_GRID;
using calibtest::SqueezedGrid;

constexpr int TAGS = 16;

struct View {
    SqueezedGrid grid;
    cv::Mat image;
};

View renderedView(double degrees, double blur, bool printed, const std::vector<calibtest::Patch> &patches = {}) {
    View view{SqueezedGrid(degrees * M_PI / 180.0, false), {}};
    const cv::Mat sharp =
        view.grid.render(calibtest::coveredDrawing(calibtest::aprilGridDrawing(4, 4, 0.05, 0.3, printed), patches));
    cv::GaussianBlur(sharp, view.image, cv::Size(), blur);
    return view;
}

std::array<Eigen::Vector2d, 4> truthCorners(const View &view, const calibcore::CalibrationPattern &pattern, int id) {
    std::array<Eigen::Vector2d, 4> corners;
    for (std::size_t j = 0; j < 4; ++j) corners[j] = view.grid.truth(pattern.corners3d[4 * std::size_t(id) + j]);
    return corners;
}

bool flat(const std::array<Eigen::Vector2d, 4> &corners, std::size_t k) {
    return (corners[(k + 1) % 4] - corners[k]).normalized().dot((corners[(k + 3) % 4] - corners[k]).normalized()) <
           -0.5;
}

// Corner k of the tag started off its tip, its edges turned and its cells'
// size off, as edge lines and corners not yet placed leave them.
calibcore::FaceCorner startOf(const std::array<Eigen::Vector2d, 4> &corners, std::size_t k, int id, bool printed) {
    calibcore::FaceCorner start;
    start.k = k;
    const Eigen::Vector2d toA = corners[(k + 1) % 4] - corners[k], toB = corners[(k + 3) % 4] - corners[k];
    start.corner.tip = corners[k] + Eigen::Vector2d(0.3, -0.25);
    start.corner.armA = Eigen::Rotation2Dd(0.01).toRotationMatrix() * toA.normalized();
    start.corner.armB = Eigen::Rotation2Dd(-0.008).toRotationMatrix() * toB.normalized();
    start.corner.sigma = 0.75;
    start.corner.crossing = printed;
    start.cellA = 1.02 * toA.norm() / 10.0;
    start.cellB = 0.98 * toB.norm() / 10.0;
    start.gap = calibcore::edgeSurroundings(id, {4, 4, 0.3}).gap;
    start.leastBlur = 0.8;
    return start;
}

calibcore::TagFace faceOf(int id) {
    const calibcore::TagFamilyLayout &family = calibcore::sharedTag36h11Layout(2);
    return calibcore::tagFace(family, family.codes[std::size_t(id)]);
}

struct FlatTipCase {
    double degrees; // the rhombi's acute angle; their flat tips have 180 less
    double blur; // Gaussian sigma, px
    bool printed;
};

const FlatTipCase FLAT_TIP_CASES[] = {{30, 1.0, false}, {30, 1.2, true}, {35, 1.6, false}};

TEST(TagFaceTipFit, FlatTipsLandOnTheirCornersFromWhereTheirEdgesLeaveThem) {
    const calibcore::CalibrationPattern pattern(SQUEEZED_GRID);
    for (const FlatTipCase &c : FLAT_TIP_CASES) {
        const View view = renderedView(c.degrees, c.blur, c.printed);
        double worst = 0.0;
        int placed = 0;
        for (int id = 0; id < TAGS; ++id) {
            const auto corners = truthCorners(view, pattern, id);
            for (std::size_t k = 0; k < 4; ++k) {
                if (!flat(corners, k)) continue;
                const auto tip = calibcore::fitTipOnFace(view.image, faceOf(id), startOf(corners, k, id, c.printed));
                if (!tip) continue;
                ++placed;
                worst = std::max(worst, (*tip - corners[k]).norm());
            }
        }
        // Tips at the grid's outline see the grey around the grid beyond
        // their gaps and may be left alone; every other one is placed.
        EXPECT_GE(placed, 28) << c.degrees << " degrees, blur " << c.blur;
        EXPECT_LT(worst, 0.06) << c.degrees << " degrees, blur " << c.blur;
    }
}

struct LeftAloneCase {
    const char *name;
    double blur;
    // A grey patch over the data cells behind the tip (the tag's share of
    // its side from corner 0), or none.
    double patchFrom, patchTo;
    int faceId; // the face the tip is fitted with
    int imageColumns; // the image cut to this width, or 0
};

// Tag 5 is an inner tag; its corner 0 is flat.
const LeftAloneCase LEFT_ALONE_CASES[] = {
    {"blur within the border", 0.5, 0.0, 0.0, 5, 0},
    {"patch over the cells behind the tip", 1.0, 0.25, 0.6, 5, 0},
    {"image ending beside the tip", 1.0, 0.0, 0.0, 5, -4},
};

TEST(TagFaceTipFit, LeavesTipsAloneWhereTheFaceCannotPlaceThem) {
    const calibcore::CalibrationPattern pattern(SQUEEZED_GRID);
    constexpr int ID = 5;
    constexpr std::size_t K = 0;
    for (const LeftAloneCase &c : LEFT_ALONE_CASES) {
        std::vector<calibtest::Patch> patches;
        if (c.patchTo > c.patchFrom) {
            const Eigen::Vector2d origin = pattern.corners3d[4 * ID].head<2>(),
                                  far = pattern.corners3d[4 * ID + 2].head<2>();
            const Eigen::Vector2d from = origin + c.patchFrom * (far - origin),
                                  to = origin + c.patchTo * (far - origin);
            patches.push_back(
                {0.5 * (from + to), 0.5 * std::abs(to.x() - from.x()), 0.5 * std::abs(to.y() - from.y())});
        }
        View view = renderedView(30, c.blur, false, patches);
        const auto corners = truthCorners(view, pattern, ID);
        ASSERT_TRUE(flat(corners, K));
        if (c.imageColumns < 0) view.image = view.image.colRange(0, int(corners[K].x()) - c.imageColumns).clone();
        EXPECT_FALSE(calibcore::fitTipOnFace(view.image, faceOf(c.faceId), startOf(corners, K, ID, false))) << c.name;
    }
}

} // namespace face_tip
