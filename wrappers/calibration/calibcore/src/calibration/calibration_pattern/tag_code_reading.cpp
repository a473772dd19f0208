#include "tag_code_reading.h"

#include "gray_sampling.h"
#include "tag_homography.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace calibcore {
namespace {

// Least step (gray levels) from the black border to the white around it.
constexpr double BORDER_CONTRAST = 20.0;
// Most border samples that may read light (a speck, a glint).
constexpr int BORDER_SLIPS = 2;
// Least step from the code's dark cells to its light ones, as a share of the
// step from the border to the white around the tag.
constexpr double DATA_CONTRAST_SHARE = 0.25;

} // namespace

std::optional<int> tagCodeDistance(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &corners,
                                   const TagFamilyLayout &family, std::uint64_t code) {
    // Cells from the black border's outer corner, x along the tag's first
    // edge, y from its top row: the grid's corner 0 is the lower left.
    const double w = family.widthAtBorder;
    const std::vector<Eigen::Vector2d> cellCorners = {{0, w}, {w, w}, {w, 0}, {0, 0}};
    const auto toImage =
        PlaneHomography::fit(cellCorners, std::vector<Eigen::Vector2d>(corners.begin(), corners.end()));
    if (!toImage) return std::nullopt;
    auto sample = [&](const Eigen::Vector2d &cell) -> std::optional<double> {
        const auto p = (*toImage)(cell);
        if (!p) return std::nullopt;
        return bilinear(gray, *p);
    };
    // The border is sampled in the middle of its depth and the white just
    // outside it along the sides' middle cells: the corners of a printed
    // grid's tags touch its black crossing squares.
    std::vector<double> border, outside;
    // Half the border's width (the data cells start behind it); the white a
    // cell out from it, inside the narrowest gap a grid is printed with.
    const double borderDepth = 0.5 * double(*std::min_element(family.bitX.begin(), family.bitX.end()));
    const int first = 2, last = family.widthAtBorder - 3;
    for (int k = first; k <= last; ++k) {
        const double along = k + 0.5;
        for (const auto &[b, o] : {std::pair<Eigen::Vector2d, Eigen::Vector2d>{{along, borderDepth}, {along, -1.0}},
                                   {{along, w - borderDepth}, {along, w + 1.0}},
                                   {{borderDepth, along}, {-1.0, along}},
                                   {{w - borderDepth, along}, {w + 1.0, along}}}) {
            const auto dark = sample(b), light = sample(o);
            if (!dark || !light) return std::nullopt;
            border.push_back(*dark);
            outside.push_back(*light);
        }
    }
    double black = 0.0, white = 0.0;
    for (double v : border) black += v / double(border.size());
    for (double v : outside) white += v / double(outside.size());
    if (white - black < BORDER_CONTRAST) return std::nullopt;
    int slips = 0;
    for (double v : border) slips += v > 0.5 * (black + white) ? 1 : 0;
    if (slips > BORDER_SLIPS) return std::nullopt;
    std::vector<double> values(family.bits);
    std::array<double, 2> sum{}, count{}; // of the cells the code has dark (0) and light (1)
    for (std::size_t i = 0; i < family.bits; ++i) {
        const auto value = sample({family.bitX[i] + 0.5, family.bitY[i] + 0.5});
        if (!value) return std::nullopt;
        values[i] = *value;
        const std::size_t light = (code >> (family.bits - 1 - i)) & 1u;
        sum[light] += *value;
        count[light] += 1.0;
    }
    if (count[0] == 0.0 || count[1] == 0.0) return std::nullopt;
    // Blur dims a light cell among dark ones far below the white around the
    // tag: the threshold lies between the cells the code has light and those
    // it has dark. Any other code differs from this one in enough bits that
    // the cells it is read from straddle that threshold just the same.
    const double dark = sum[0] / count[0], light = sum[1] / count[1];
    if (light - dark < DATA_CONTRAST_SHARE * (white - black)) return std::nullopt;
    const double threshold = 0.5 * (dark + light);
    int wrong = 0;
    for (std::size_t i = 0; i < family.bits; ++i) {
        const bool expected = (code >> (family.bits - 1 - i)) & 1u;
        wrong += (values[i] > threshold) != expected ? 1 : 0;
    }
    return wrong;
}

} // namespace calibcore
