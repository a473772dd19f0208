#include "tag_face_tip_fit.h"

#include "damped_steps.h"
#include "two_level_fit.h"

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace calibcore {
namespace {

// Samples per pixel side when drawing the face: each pixel takes the light
// falling on its area.
constexpr int FACE_SUBSAMPLES = 2;
// Width (px) over which a sample's share of the face ramps across a cell's
// edge: the drawing then moves smoothly with the tip, as the fit needs.
constexpr double FACE_RAMP = 1.0 / FACE_SUBSAMPLES;
constexpr int FACE_ITERATIONS = 12;
constexpr double FACE_SETTLED = 5e-3; // px
constexpr double FACE_LEAST_BLUR = 0.3, FACE_MOST_BLUR = 4.0; // sigma, px
// Fewest pixels that fix a tip, a blur and two levels; most the tip may
// move from its start (px).
constexpr std::size_t FACE_LEAST_PIXELS = 30;
constexpr double FACE_MOST_MOVE = 1.0;
// Largest rms misfit, as a share of the contrast, of a face that matches its
// pixels: noise and a blur a little off a Gaussian stay well below it; a
// patch over the cells, or another code, does not.
constexpr double FACE_MOST_MISFIT = 0.06;
// The spread (radians, and share of a cell) of the edges' turns from their
// lines and of the cells' size from the corners' that the prior allows, in
// grey levels of misfit (about the noise of one pixel).
constexpr double FACE_SHAPE_SPREAD = 0.02, FACE_PRIOR_LEVEL = 2.0;
// Share by which the fitted blur may exceed the one the pixels were chosen
// with before they are chosen again.
constexpr double FACE_BLUR_REACH = 1.1;
// Iterations after which a fitted blur under this share of the least kept
// ends the fit.
constexpr int FACE_BLUR_SETTLING = 3;
constexpr double FACE_LOW_BLUR_SHARE = 0.8;

// The face's bands along one of its axes: beyond the gap (-2), in the gap
// (-1), its cells (0 .. width - 1), the gap on the far side (width) and
// beyond it (width + 1).
struct FaceAxis {
    double low = 0.0, high = 0.0; // gaps, cells
    int width = 0;
    double ramp = 0.0; // cells

    int band(double t) const {
        if (t < -low) return -2;
        if (t < 0.0) return -1;
        if (t < width) return int(t);
        return t < width + high ? width : width + 1;
    }
    double lowerBound(int b) const {
        if (b == -2) return -std::numeric_limits<double>::infinity();
        if (b == -1) return -low;
        return b <= width ? double(b) : width + high;
    }
    double upperBound(int b) const {
        if (b == -2) return -low;
        if (b == -1) return 0.0;
        if (b < width) return b + 1.0;
        return b == width ? width + high : std::numeric_limits<double>::infinity();
    }
    // The bands a sample at t falls in, with their shares.
    int shares(double t, std::array<std::pair<int, double>, 2> &out) const {
        const int b = band(t);
        const double below = t - lowerBound(b), above = upperBound(b) - t;
        if (below < 0.5 * ramp) {
            out = {{{b, 0.5 + below / ramp}, {b - 1, 0.5 - below / ramp}}};
            return 2;
        }
        if (above < 0.5 * ramp) {
            out = {{{b, 0.5 + above / ramp}, {b + 1, 0.5 - above / ramp}}};
            return 2;
        }
        out[0] = {b, 1.0};
        return 1;
    }
};

// The face and its surroundings as the image shows them near the tip: tag
// coordinates (cells) of an image point are origin + toCells (p - tip).
struct FaceView {
    const TagFace *face = nullptr;
    FaceAxis x, y;
    bool crossing = false;
    Eigen::Vector2d origin;
    Eigen::Matrix2d toCells;

    double darkness(int bx, int by) const {
        const int w = face->width;
        if (bx >= 0 && bx < w && by >= 0 && by < w) return face->lightAt(bx, by) ? 0.0 : 1.0;
        const bool gapX = bx == -1 || bx == w, gapY = by == -1 || by == w;
        return crossing && gapX && gapY ? 1.0 : 0.0;
    }
    double darknessAt(const Eigen::Vector2d &cells) const {
        std::array<std::pair<int, double>, 2> sx, sy;
        const int nx = x.shares(cells.x(), sx), ny = y.shares(cells.y(), sy);
        double dark = 0.0;
        for (int i = 0; i < nx; ++i) {
            for (int j = 0; j < ny; ++j)
                dark += sx[std::size_t(i)].second * sy[std::size_t(j)].second *
                        darkness(sx[std::size_t(i)].first, sy[std::size_t(j)].first);
        }
        return dark;
    }
};

struct FacePatch {
    int x0 = 0, y0 = 0, cols = 0, rows = 0;
    std::vector<cv::Point> pixels; // fitted, in image coordinates
    Eigen::VectorXd values;
};

// The face drawn sharp over the patch, each pixel the mean of its area.
cv::Mat drawnSharp(const FaceView &view, const FacePatch &patch, const Eigen::Vector2d &tip) {
    cv::Mat sharp(patch.rows, patch.cols, CV_64F);
    for (int r = 0; r < patch.rows; ++r) {
        for (int c = 0; c < patch.cols; ++c) {
            double sum = 0.0;
            for (int i = 0; i < FACE_SUBSAMPLES; ++i) {
                for (int j = 0; j < FACE_SUBSAMPLES; ++j) {
                    const Eigen::Vector2d p(patch.x0 + c + (j + 0.5) / FACE_SUBSAMPLES - 0.5,
                                            patch.y0 + r + (i + 0.5) / FACE_SUBSAMPLES - 0.5);
                    sum += view.darknessAt(view.origin + view.toCells * (p - tip));
                }
            }
            sharp.at<double>(r, c) = sum / (FACE_SUBSAMPLES * FACE_SUBSAMPLES);
        }
    }
    return sharp;
}

cv::Mat blurredBy(const cv::Mat &sharp, double sigma) {
    cv::Mat blurred;
    const int half = int(std::ceil(3.5 * sigma));
    cv::GaussianBlur(sharp, blurred, cv::Size(2 * half + 1, 2 * half + 1), sigma, sigma, cv::BORDER_REPLICATE);
    return blurred;
}

// The drawing at the fitted pixels; with `step`, the drawing that many px
// further along x or y (read between pixels as the central difference).
Eigen::VectorXd atPixels(const cv::Mat &drawing, const FacePatch &patch, int dx = 0, int dy = 0) {
    Eigen::VectorXd out(Eigen::Index(patch.pixels.size()));
    for (std::size_t i = 0; i < patch.pixels.size(); ++i)
        out[Eigen::Index(i)] = drawing.at<double>(patch.pixels[i].y - patch.y0 + dy, patch.pixels[i].x - patch.x0 + dx);
    return out;
}

// The tip, the blur, the turns (radians) of the two edges' directions from
// their lines' and the growth of the cells along either edge from the
// corners' homography: the edges' lines near a sharp or a flat tip take on
// what the blur mixes in of the border's inner edges and the cells, the face
// does not, and the corners the homography comes from are the ones being
// placed.
using FaceParameters = Eigen::Matrix<double, 7, 1>;

// The face seen along the two edges' directions at the tip; cellsIn: the
// edges' directions in cells, as columns.
struct FacePlacing {
    FaceView view;
    Eigen::Matrix2d cellsIn;
    Eigen::Vector2d armA, armB;
    double cellA = 0.0, cellB = 0.0;

    // None where the edges turned onto one line.
    std::optional<FaceView> placed(const FaceParameters &parameters) const {
        Eigen::Matrix2d pixelsOut;
        pixelsOut << cellA * (1.0 + parameters[5]) * Eigen::Rotation2Dd(parameters[3]).toRotationMatrix() * armA,
            cellB * (1.0 + parameters[6]) * Eigen::Rotation2Dd(parameters[4]).toRotationMatrix() * armB;
        const Eigen::Matrix2d toImage = pixelsOut * cellsIn.inverse();
        if (!(std::abs(toImage.determinant()) > 1e-6)) return std::nullopt;
        FaceView out = view;
        out.toCells = toImage.inverse();
        out.x.ramp = FACE_RAMP * out.toCells.row(0).norm();
        out.y.ramp = FACE_RAMP * out.toCells.row(1).norm();
        return out;
    }
};

struct FaceMisfit {
    Eigen::VectorXd residuals;
    double contrast = 0.0;
    cv::Mat sharp, blurred; // over the patch
    Eigen::MatrixXd levelsDesign; // bright, -darkness at the pixels
};

// The residuals with the two levels that fit best; none where the face shows
// no dark tag on a bright ground.
std::optional<FaceMisfit> misfitOf(const FacePatch &patch, cv::Mat sharp, double sigma) {
    FaceMisfit out;
    out.blurred = blurredBy(sharp, sigma);
    out.sharp = std::move(sharp);
    out.levelsDesign = twoLevelDesign(atPixels(out.blurred, patch));
    const auto levels = fitTwoLevels(out.levelsDesign, patch.values);
    if (!levels) return std::nullopt;
    out.residuals = patch.values - out.levelsDesign * *levels;
    out.contrast = (*levels)[1];
    return out;
}

std::optional<FaceMisfit> misfit(const FacePlacing &placing, const FacePatch &patch, const FaceParameters &parameters) {
    const auto view = placing.placed(parameters);
    if (!view) return std::nullopt;
    return misfitOf(patch, drawnSharp(*view, patch, parameters.head<2>()), parameters[2]);
}

// The residuals' derivatives in the parameters, the levels refitted at each
// (the darkness' derivatives less what the levels take up of them). Moving
// the tip moves the drawing: its derivatives there are the drawing's
// gradient; the blur reblurs the same sharp drawing; the turns and growths
// draw it again.
std::optional<Eigen::MatrixXd> jacobianOf(const FacePlacing &placing, const FacePatch &patch,
                                          const FaceParameters &parameters, const FaceMisfit &at) {
    const Eigen::Index n = at.residuals.size();
    Eigen::MatrixXd darkness(n, parameters.size());
    darkness.col(0) = -0.5 * (atPixels(at.blurred, patch, 1, 0) - atPixels(at.blurred, patch, -1, 0));
    darkness.col(1) = -0.5 * (atPixels(at.blurred, patch, 0, 1) - atPixels(at.blurred, patch, 0, -1));
    const Eigen::VectorXd base = -at.levelsDesign.col(1);
    constexpr double BLUR_STEP = 0.01, SHAPE_STEP = 1e-3;
    darkness.col(2) = (atPixels(blurredBy(at.sharp, parameters[2] + BLUR_STEP), patch) - base) / BLUR_STEP;
    for (Eigen::Index j = 3; j < parameters.size(); ++j) {
        FaceParameters moved = parameters;
        moved[j] += SHAPE_STEP;
        const auto view = placing.placed(moved);
        if (!view) return std::nullopt;
        const cv::Mat drawing = blurredBy(drawnSharp(*view, patch, moved.head<2>()), moved[2]);
        darkness.col(j) = (atPixels(drawing, patch) - base) / SHAPE_STEP;
    }
    // residual = value - bright + contrast * darkness, with the levels refitted
    const Eigen::MatrixXd &design = at.levelsDesign;
    const Eigen::MatrixXd raw = at.contrast * darkness;
    return Eigen::MatrixXd(raw - design * (design.transpose() * design).ldlt().solve(design.transpose() * raw));
}

struct FaceFit {
    FaceParameters parameters;
    double rms = 0.0, contrast = 0.0;
};

// Fits the face from `parameters` to the pixels around the tip clear, by
// three times `blur`, of what lies beyond the gaps (neighbouring tags, or
// nothing known). None where too few pixels are there, part of them lies
// outside the image or the blur settles well under `leastBlur`.
std::optional<FaceFit> fitOnPixels(const cv::Mat &gray, const FacePlacing &placing, FaceParameters parameters,
                                   double blur, double leastBlur) {
    const auto placed = placing.placed(FaceParameters::Zero());
    if (!placed) return std::nullopt;
    const FaceView &view = *placed;
    const Eigen::Vector2d tip = parameters.head<2>();
    const double w = view.face->width;
    // A blur well above the edges' own is no longer this tag's.
    const double mostBlur = std::min(FACE_MOST_BLUR, 1.5 * blur + 0.5);
    // The border and the first cells behind it near the tip.
    const double radius = 6.0 + 4.0 * blur, clear = 3.0 * blur + 0.5;
    const double clearX = clear * view.toCells.row(0).norm(), clearY = clear * view.toCells.row(1).norm();
    FacePatch patch;
    std::vector<double> values;
    int x0 = std::numeric_limits<int>::max(), y0 = x0, x1 = std::numeric_limits<int>::min(), y1 = x1;
    for (int py = int(std::floor(tip.y() - radius)); py <= int(std::ceil(tip.y() + radius)); ++py) {
        for (int px = int(std::floor(tip.x() - radius)); px <= int(std::ceil(tip.x() + radius)); ++px) {
            const Eigen::Vector2d p(px, py);
            if ((p - tip).norm() > radius) continue;
            const Eigen::Vector2d cells = view.origin + view.toCells * (p - tip);
            if (cells.x() < clearX - view.x.low || cells.x() > w + view.x.high - clearX ||
                cells.y() < clearY - view.y.low || cells.y() > w + view.y.high - clearY)
                continue;
            if (px < 0 || py < 0 || px >= gray.cols || py >= gray.rows) return std::nullopt;
            patch.pixels.emplace_back(px, py);
            values.push_back(gray.at<std::uint8_t>(py, px));
            x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
        }
    }
    if (patch.pixels.size() < FACE_LEAST_PIXELS) return std::nullopt;
    // Room for the blur's reach, and for the tip's moves.
    const int margin = int(std::ceil(3.5 * mostBlur)) + 2;
    patch.x0 = x0 - margin;
    patch.y0 = y0 - margin;
    patch.cols = x1 - x0 + 1 + 2 * margin;
    patch.rows = y1 - y0 + 1 + 2 * margin;
    patch.values = Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(values.size()));

    parameters[2] = std::clamp(parameters[2], FACE_LEAST_BLUR, mostBlur);
    auto current = misfit(placing, patch, parameters);
    if (!current) return std::nullopt;
    // The edges' turns and the cells' growth are held near their lines' and
    // the corners' by a prior: where the blur hides the cells, nothing else
    // fixes the growth.
    FaceParameters prior = FaceParameters::Zero();
    prior.tail<4>().setConstant(FACE_PRIOR_LEVEL / FACE_SHAPE_SPREAD);
    auto costOf = [&](const FaceMisfit &m, const FaceParameters &p) {
        return m.residuals.squaredNorm() + prior.cwiseProduct(p).squaredNorm();
    };
    auto linearise = [&](const FaceParameters &at, Eigen::Matrix<double, 7, 7> &normal, FaceParameters &gradient) {
        const auto jacobian = jacobianOf(placing, patch, at, *current);
        if (!jacobian) return false;
        normal = jacobian->transpose() * *jacobian;
        normal.diagonal() += prior.cwiseAbs2();
        gradient = jacobian->transpose() * current->residuals + prior.cwiseAbs2().cwiseProduct(at);
        return true;
    };
    std::optional<FaceMisfit> tried;
    auto tryAt = [&](FaceParameters &next) -> std::optional<double> {
        next[2] = std::clamp(next[2], FACE_LEAST_BLUR, mostBlur);
        tried = misfit(placing, patch, next);
        if (!tried) return std::nullopt;
        return costOf(*tried, next);
    };
    auto accept = [&] { current = std::move(tried); };
    // A blur settling well under the least that is kept: the rest of the fit
    // would be thrown away.
    auto checked = [&](int iteration, const FaceParameters &at) {
        return iteration + 1 < FACE_BLUR_SETTLING || !(at[2] < FACE_LOW_BLUR_SHARE * leastBlur);
    };
    if (!runDampedSteps(parameters, costOf(*current, parameters), DampedStepSettings{FACE_ITERATIONS, FACE_SETTLED},
                        linearise, tryAt, accept, checked))
        return std::nullopt;
    return FaceFit{parameters, std::sqrt(current->residuals.squaredNorm() / double(patch.pixels.size())),
                   current->contrast};
}

} // namespace

std::optional<Eigen::Vector2d> fitTipOnFace(const cv::Mat &gray, const TagFace &face, const FaceCorner &start) {
    const BlurredCorner &corner = start.corner;
    const std::size_t k = start.k % 4;
    const Eigen::Vector2d here = face.corner(k);
    const Eigen::Vector2d alongA = (face.corner(k + 1) - here).normalized(),
                          alongB = (face.corner(k + 3) - here).normalized();
    // Cells to image along the edges' own directions at the tip: a lens's bend
    // of the edges leaves the homography of the tag's corners off near it.
    FacePlacing placing;
    placing.cellsIn << alongA, alongB;
    placing.armA = corner.armA;
    placing.armB = corner.armB;
    placing.cellA = start.cellA;
    placing.cellB = start.cellB;
    placing.view.face = &face;
    placing.view.crossing = corner.crossing;
    placing.view.origin = here;
    const double w = face.width;
    // Edge j runs from corner j to j + 1: 0 at y = w, 1 at x = w, 2 at y = 0,
    // 3 at x = 0.
    placing.view.x = FaceAxis{start.gap[3] * w, start.gap[1] * w, face.width, 0.0};
    placing.view.y = FaceAxis{start.gap[2] * w, start.gap[0] * w, face.width, 0.0};

    const double sigma = std::clamp(corner.sigma, FACE_LEAST_BLUR, FACE_MOST_BLUR);
    FaceParameters parameters;
    parameters << corner.tip.x(), corner.tip.y(), sigma, 0.0, 0.0, 0.0, 0.0;
    auto fit = fitOnPixels(gray, placing, parameters, sigma, start.leastBlur);
    // The pixels were chosen clear of the surroundings by the start's blur
    // (the edges give it roughly); a wider one found reaches past them into
    // what the face does not draw: they are chosen again with it.
    if (fit && fit->parameters[2] > FACE_BLUR_REACH * sigma)
        fit = fitOnPixels(gray, placing, fit->parameters, fit->parameters[2], start.leastBlur);
    if (!fit) return std::nullopt;
    const Eigen::Vector2d tip = fit->parameters.head<2>();
    if (!(fit->rms <= FACE_MOST_MISFIT * fit->contrast) || (tip - corner.tip).norm() > FACE_MOST_MOVE ||
        fit->parameters[2] < start.leastBlur)
        return std::nullopt;
    return tip;
}

} // namespace calibcore
