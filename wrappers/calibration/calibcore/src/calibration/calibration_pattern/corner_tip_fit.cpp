#include "corner_tip_fit.h"

#include "damped_steps.h"
#include "gray_sampling.h"
#include "two_level_fit.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

namespace calibcore {
namespace {

// Fewest pixels that fix a tip, a blur and two levels.
constexpr std::size_t TIP_LEAST_PIXELS = 12;
constexpr int TIP_ITERATIONS = 15;
// Tip moves (px) below which the fit has settled.
constexpr double TIP_SETTLED = 1e-3;
// Farthest (px) the tip may land from the edge lines' crossing, at least,
// and the most (px) those lines are off: by tenths of a pixel, which a sharp
// or a flat tip's crossing takes on several times over; a fit that goes
// further has found something else.
constexpr double TIP_MOST_MOVE = 1.0, MOST_LINE_OFFSET = 0.4;
// Blur range (sigma, px) the model is held in: under the lower bound the
// pixels themselves blur the image as much.
constexpr double LEAST_BLUR = 0.25, MOST_BLUR = 4.0;
// Fewest pixels of the gap beyond a tip that fix the bright level, and the
// shortest and longest stretch (px) of a wedge whose slices place its tip:
// further out, a large tag's slices add time, and a lens's bend of its
// edges, more than they add accuracy.
constexpr int LEAST_GAP_PIXELS = 6;
constexpr double LEAST_SLICED = 2.0, MOST_SLICED = 10.0;
// Cosine of the sharpest tip sliced (8 degrees), as the corner model holds.
constexpr double SHARPEST_SLICED = 0.99;
constexpr double SLICE_STEP = 0.5; // px
// Largest fitted blur (sigma, px) at which a tip is placed by its slices. A
// blur applied on the pixel grid departs from a Gaussian the less, the wider
// it is; above this it is close enough that the model, fitted to the pixels
// nearest the tip, places it with less noise than the slices further out.
constexpr double MOST_SLICED_BLUR = 0.8;
// Share by which the fitted blur may exceed the one the pixels were chosen
// with before they are chosen again: the edges' spread gives it within a
// few hundredths where no lens bends them.
constexpr double BLUR_REACH = 1.1;

struct Pixel {
    Eigen::Vector2d at;
    double value = 0.0;
};

// The corner's inward unit normal of the edge along `arm` (towards `other`).
Eigen::Vector2d inwardNormal(const Eigen::Vector2d &arm, const Eigen::Vector2d &other) {
    const Eigen::Vector2d normal(-arm.y(), arm.x());
    return normal.dot(other) < 0.0 ? -normal : normal;
}

// How far p lies from the tag's data cells: the wedge `borderA` and
// `borderB` in from the corner's edges, whose normals (inward) are normalA
// and normalB, with its corner at `apex` from the tip. Near an acute tip the
// cells begin far along the bisector, much further than where p is as deep in
// from either edge alone.
double fromCells(const BlurredCorner &corner, const Eigen::Vector2d &normalA, const Eigen::Vector2d &normalB,
                 const TipSurroundings &around, const Eigen::Vector2d &apex, const Eigen::Vector2d &p) {
    const Eigen::Vector2d d = p - corner.tip;
    const double inA = normalA.dot(d) - around.borderA, inB = normalB.dot(d) - around.borderB;
    if (inA >= 0.0 && inB >= 0.0) return 0.0;
    // Outside the cells, p is nearest one of their two edges from that
    // corner (the one along arm A lies borderA in from edge A): off it
    // across where beside it, else off the corner.
    auto fromEdge = [&](const Eigen::Vector2d &arm, double in) {
        return arm.dot(d - apex) >= 0.0 ? std::abs(in) : (d - apex).norm();
    };
    return std::min(fromEdge(corner.armA, inA), fromEdge(corner.armB, inB));
}

// The pixels near the tip that see the corner alone: clear, by three blurs,
// of the data cells inside and of the neighbouring tags outside.
std::vector<Pixel> tipPixels(const cv::Mat &gray, const BlurredCorner &corner, const TipSurroundings &around,
                             double radius) {
    const Eigen::Vector2d normalA = inwardNormal(corner.armA, corner.armB),
                          normalB = inwardNormal(corner.armB, corner.armA);
    const double reach = 3.0 * corner.sigma;
    if (!(std::abs(normalA.x() * normalB.y() - normalA.y() * normalB.x()) > 1e-6)) return {};
    // The cells' corner: where the two edges moved in by the border cross.
    Eigen::Matrix2d normals;
    normals << normalA.transpose(), normalB.transpose();
    const Eigen::Vector2d apex = normals.inverse() * Eigen::Vector2d(around.borderA, around.borderB);
    std::vector<Pixel> pixels;
    const int x0 = std::max(0, int(std::floor(corner.tip.x() - radius))),
              x1 = std::min(gray.cols - 1, int(std::ceil(corner.tip.x() + radius)));
    const int y0 = std::max(0, int(std::floor(corner.tip.y() - radius))),
              y1 = std::min(gray.rows - 1, int(std::ceil(corner.tip.y() + radius)));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const Eigen::Vector2d p(x, y), d = p - corner.tip;
            if (d.norm() > radius) continue;
            const double inA = normalA.dot(d), inB = normalB.dot(d);
            if (fromCells(corner, normalA, normalB, around, apex, p) < reach) continue;
            if (inA < reach - around.gapA || inB < reach - around.gapB) continue;
            pixels.push_back({p, double(gray.at<std::uint8_t>(y, x))});
        }
    }
    return pixels;
}

// The tip and the blur; the edges' directions are kept as their lines give
// them: the few pixels near a sharp tip fix them less well.
using Parameters = Eigen::Vector3d;

// The residuals of the corner model at (tip, sigma) with the two levels that
// fit it best; none where the model shows no dark corner on a bright ground.
bool residuals(const std::vector<Pixel> &pixels, BlurredCorner corner, const Parameters &parameters,
               Eigen::VectorXd &out) {
    corner.tip = parameters.head<2>();
    corner.sigma = parameters[2];
    const Eigen::Index n = Eigen::Index(pixels.size());
    Eigen::VectorXd darkness(n), values(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        darkness[i] = darknessAt(corner, pixels[std::size_t(i)].at);
        values[i] = pixels[std::size_t(i)].value;
    }
    const Eigen::MatrixXd design = twoLevelDesign(darkness);
    const auto levels = fitTwoLevels(design, values);
    if (!levels) return false;
    out = values - design * *levels;
    return true;
}

// Fits the tip and the blur of `corner` to the pixels; false where the model
// shows no dark corner on a bright ground.
bool fitTo(const std::vector<Pixel> &pixels, BlurredCorner &corner) {
    Parameters parameters;
    parameters << corner.tip.x(), corner.tip.y(), corner.sigma;
    Eigen::VectorXd r, shifted;
    if (!residuals(pixels, corner, parameters, r)) return false;
    Eigen::MatrixXd jacobian(r.size(), parameters.size());
    auto linearise = [&](const Parameters &at, Eigen::Matrix3d &normal, Parameters &gradient) {
        constexpr double H = 1e-4;
        for (Eigen::Index j = 0; j < at.size(); ++j) {
            Parameters moved = at;
            moved[j] += H;
            if (!residuals(pixels, corner, moved, shifted)) return false;
            jacobian.col(j) = (shifted - r) / H;
        }
        normal = jacobian.transpose() * jacobian;
        gradient = jacobian.transpose() * r;
        return true;
    };
    auto tryAt = [&](Parameters &next) -> std::optional<double> {
        next[2] = std::clamp(next[2], LEAST_BLUR, MOST_BLUR);
        if (!residuals(pixels, corner, next, shifted)) return std::nullopt;
        return shifted.squaredNorm();
    };
    auto accept = [&] { r = shifted; };
    if (!runDampedSteps(parameters, r.squaredNorm(), DampedStepSettings{TIP_ITERATIONS, TIP_SETTLED}, linearise, tryAt,
                        accept, [](int, const Parameters &) { return true; }))
        return false;
    corner.tip = parameters.head<2>();
    corner.sigma = parameters[2];
    return true;
}

// The image's mean over the gap beyond an acute tip: between its edges'
// extensions, clear of the tip's blur and short of halfway to the tag whose
// tip faces it across the gap. None where too few pixels lie there.
std::optional<double> brightBeyondTip(const cv::Mat &gray, const BlurredCorner &corner, const TipSurroundings &around,
                                      const Eigen::Vector2d &bisector, double half) {
    const Eigen::Vector2d across(-bisector.y(), bisector.x());
    const double nearest = 3.0 * corner.sigma + 0.5,
                 farthest = std::min(0.5 * std::min(around.sliceGapA, around.sliceGapB) / std::sin(half),
                                     nearest + MOST_SLICED);
    double sum = 0.0;
    int count = 0;
    for (int y = int(std::floor(corner.tip.y() - farthest)); y <= int(std::ceil(corner.tip.y() + farthest)); ++y) {
        for (int x = int(std::floor(corner.tip.x() - farthest)); x <= int(std::ceil(corner.tip.x() + farthest)); ++x) {
            const Eigen::Vector2d d = Eigen::Vector2d(x, y) - corner.tip;
            const double beyond = -d.dot(bisector);
            if (beyond < nearest || beyond > farthest || std::abs(d.dot(across)) > beyond * std::tan(half)) continue;
            if (x < 0 || y < 0 || x >= gray.cols || y >= gray.rows) return std::nullopt;
            sum += gray.at<std::uint8_t>(y, x);
            ++count;
        }
    }
    if (count < LEAST_GAP_PIXELS) return std::nullopt;
    return sum / count;
}

// How far along its bisector a lone acute tip lies from corner.tip, from
// the dark mass of slices across the wedge. Once clear of the blur around
// the tip, a slice's mass grows linearly with its distance from the tip for
// any symmetric blur (a Gaussian, a defocus disc, one applied on the pixel
// grid), so the line through the masses meets zero at the tip; the model's
// Gaussian, fitted to the few pixels where the blur joins the two edges,
// places it by the blur's shape there (a tenth of a pixel at 30 degrees for
// a blur applied on the pixel grid). None for a crossing (the square beyond
// the tip fixes it already), for a wide blur, or where too little of the
// wedge lies between the tip's blur and the tag's cells.
std::optional<double> tipAlongBisector(const cv::Mat &gray, const BlurredCorner &corner,
                                       const TipSurroundings &around) {
    const double cosine = corner.armA.dot(corner.armB);
    if (!(cosine > 0.0 && cosine < SHARPEST_SLICED) || corner.crossing || corner.sigma > MOST_SLICED_BLUR)
        return std::nullopt;
    const Eigen::Vector2d bisector = (corner.armA + corner.armB).normalized(), across(-bisector.y(), bisector.x());
    const double half = 0.5 * std::acos(std::clamp(cosine, -1.0, 1.0)), halfTan = std::tan(half);
    const double sigma = corner.sigma;
    const auto bright = brightBeyondTip(gray, corner, around, bisector, half);
    if (!bright) return std::nullopt;
    // Slices reach three blurs past the edges, or halfway to the neighbouring
    // tags; they end three blurs short of the cells inside the border.
    const double reach = std::min(3.0 * sigma, 0.5 * std::min(around.sliceGapA, around.sliceGapB));
    const double first = 3.0 * sigma + 0.5;
    const double last =
        std::min(first + MOST_SLICED, std::min(around.borderA, around.borderB) / std::sin(half) - 3.0 * sigma - 0.5);
    if (last - first < LEAST_SLICED) return std::nullopt;
    Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
    Eigen::Vector2d right = Eigen::Vector2d::Zero();
    for (double along = first; along <= last; along += SLICE_STEP) {
        const Eigen::Vector2d centre = corner.tip + along * bisector;
        const double extent = halfTan * along + reach;
        double mass = 0.0;
        for (double side = -extent; side <= extent; side += SLICE_STEP) {
            const auto value = bilinear(gray, centre + side * across);
            if (!value) return std::nullopt;
            mass += SLICE_STEP * (*bright - *value);
        }
        const Eigen::Vector2d row(along, 1.0);
        normal += row * row.transpose();
        right += row * mass;
    }
    // mass = slope * (along - tip)
    const Eigen::Vector2d line = normal.ldlt().solve(right);
    if (!(line[0] > 0.0)) return std::nullopt;
    // The blur's tails past the slices' ends, missing from every slice alike:
    // the contrast is the slope over the wedge's widening, and the slices
    // cross each edge at the half angle.
    const double contrast = line[0] / (2.0 * halfTan), spread = sigma / std::cos(half), z = reach / spread;
    const double tails = 2.0 * contrast * spread * (std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI) - z * normalCdf(-z));
    return -(line[1] + tails) / line[0];
}

// Whether the tip lies where the edge lines' errors could have put their
// crossing: lines off by up to MOST_LINE_OFFSET move it 1 / sin of the half
// angle as far along the bisector and 1 / cos of it across, and never less
// than TIP_MOST_MOVE.
bool withinReach(const BlurredCorner &start, const Eigen::Vector2d &tip) {
    const Eigen::Vector2d bisector = (start.armA + start.armB).normalized(), across(-bisector.y(), bisector.x());
    const double half = 0.5 * std::acos(std::clamp(start.armA.dot(start.armB), -1.0, 1.0));
    const double alongMost = std::max(TIP_MOST_MOVE, MOST_LINE_OFFSET / std::sin(half)),
                 acrossMost = std::max(TIP_MOST_MOVE, MOST_LINE_OFFSET / std::cos(half));
    const Eigen::Vector2d move = tip - start.tip;
    const double along = move.dot(bisector) / alongMost, side = move.dot(across) / acrossMost;
    return along * along + side * side <= 1.0;
}

// Fits the tip and the blur to the pixels around `corner` chosen with its
// blur; false where too few are clear of the tag's cells and neighbours or
// the fit fails.
bool fitOnChosenPixels(const cv::Mat &gray, const TipSurroundings &around, BlurredCorner &corner) {
    // Three blurs hold the blurred tip; the pixels beyond them fix the edges'
    // levels and offsets, whose errors the tip would otherwise take on.
    const double radius = std::clamp(3.0 + 3.0 * corner.sigma, 3.0, 8.0);
    const std::vector<Pixel> pixels = tipPixels(gray, corner, around, radius);
    return pixels.size() >= TIP_LEAST_PIXELS && fitTo(pixels, corner);
}

} // namespace

std::optional<Eigen::Vector2d> fitCornerTip(const cv::Mat &gray, const BlurredCorner &start,
                                            const TipSurroundings &around) {
    const double startBlur = std::clamp(start.sigma, LEAST_BLUR, MOST_BLUR);
    BlurredCorner corner = start;
    corner.sigma = startBlur;
    if (!fitOnChosenPixels(gray, around, corner)) return std::nullopt;
    // The edges' spread gives the blur short where a lens bends them (a
    // fisheye's by a seventh at a blur of 1 px): pixels chosen three such
    // blurs from the neighbouring tags take in their edges' tails and pull a
    // lone tip into its tag. The fit starts again from the edge lines'
    // crossing with the blur found, on pixels chosen with it. A crossing
    // keeps its first choice: few of its pixels lie clear of the square
    // beyond its tip, and fewer still with a wider blur.
    if (!corner.crossing && corner.sigma > BLUR_REACH * startBlur) {
        const double found = corner.sigma;
        corner = start;
        corner.sigma = found;
        if (!fitOnChosenPixels(gray, around, corner)) return std::nullopt;
    }
    if (const auto along = tipAlongBisector(gray, corner, around))
        corner.tip += *along * (corner.armA + corner.armB).normalized();
    if (!withinReach(start, corner.tip)) return std::nullopt;
    return corner.tip;
}

} // namespace calibcore
