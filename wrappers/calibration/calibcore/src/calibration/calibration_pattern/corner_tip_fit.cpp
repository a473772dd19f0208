#include "corner_tip_fit.h"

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
// Farthest (px) the tip may land from the edge lines' crossing: those are
// off by tenths of a pixel, a fit that goes further has found something else.
constexpr double TIP_MOST_MOVE = 1.0;
// Blur range (sigma, px) the model is held in: under the lower bound the
// pixels themselves blur the image as much.
constexpr double LEAST_BLUR = 0.25, MOST_BLUR = 4.0;

struct Pixel {
    Eigen::Vector2d at;
    double value = 0.0;
};

// The corner's inward unit normal of the edge along `arm` (towards `other`).
Eigen::Vector2d inwardNormal(const Eigen::Vector2d &arm, const Eigen::Vector2d &other) {
    const Eigen::Vector2d normal(-arm.y(), arm.x());
    return normal.dot(other) < 0.0 ? -normal : normal;
}

// The pixels near the tip that see the corner alone: clear, by three blurs,
// of the data cells inside and of the neighbouring tags outside.
std::vector<Pixel> tipPixels(const cv::Mat &gray, const BlurredCorner &corner, const TipSurroundings &around,
                             double radius) {
    const Eigen::Vector2d normalA = inwardNormal(corner.armA, corner.armB),
                          normalB = inwardNormal(corner.armB, corner.armA);
    const double reach = 3.0 * corner.sigma;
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
            if (inA > around.borderA - reach && inB > around.borderB - reach) continue;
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
    Eigen::MatrixXd design(n, 2);
    Eigen::VectorXd values(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        design(i, 0) = 1.0;
        design(i, 1) = -darknessAt(corner, pixels[std::size_t(i)].at);
        values[i] = pixels[std::size_t(i)].value;
    }
    // bright - contrast * darkness
    const Eigen::Vector2d levels = (design.transpose() * design).ldlt().solve(design.transpose() * values);
    if (!(levels[1] > 0.0)) return false;
    out = values - design * levels;
    return true;
}

// Fits the tip and the blur of `corner` to the pixels; false where the model
// shows no dark corner on a bright ground.
bool fitTo(const std::vector<Pixel> &pixels, BlurredCorner &corner) {
    Parameters parameters;
    parameters << corner.tip.x(), corner.tip.y(), corner.sigma;
    Eigen::VectorXd r, shifted;
    if (!residuals(pixels, corner, parameters, r)) return false;
    double cost = r.squaredNorm(), damping = 1e-3;
    Eigen::MatrixXd jacobian(r.size(), parameters.size());
    for (int iteration = 0; iteration < TIP_ITERATIONS; ++iteration) {
        constexpr double H = 1e-4;
        for (Eigen::Index j = 0; j < parameters.size(); ++j) {
            Parameters moved = parameters;
            moved[j] += H;
            if (!residuals(pixels, corner, moved, shifted)) return false;
            jacobian.col(j) = (shifted - r) / H;
        }
        const Eigen::Matrix3d normal = jacobian.transpose() * jacobian;
        const Parameters gradient = jacobian.transpose() * r;
        bool improved = false;
        Parameters step = Parameters::Zero();
        for (int attempt = 0; attempt < 8 && !improved; ++attempt) {
            Eigen::Matrix3d damped = normal;
            damped.diagonal() *= 1.0 + damping;
            step = -damped.ldlt().solve(gradient);
            Parameters next = parameters + step;
            next[2] = std::clamp(next[2], LEAST_BLUR, MOST_BLUR);
            if (residuals(pixels, corner, next, shifted) && shifted.squaredNorm() < cost) {
                parameters = next;
                r = shifted;
                cost = r.squaredNorm();
                damping = std::max(1e-6, damping / 10.0);
                improved = true;
            } else {
                damping *= 10.0;
            }
        }
        if (!improved || step.head<2>().norm() < TIP_SETTLED) break;
    }
    corner.tip = parameters.head<2>();
    corner.sigma = parameters[2];
    return true;
}

} // namespace

std::optional<Eigen::Vector2d> fitCornerTip(const cv::Mat &gray, const BlurredCorner &start,
                                            const TipSurroundings &around) {
    BlurredCorner corner = start;
    corner.sigma = std::clamp(start.sigma, LEAST_BLUR, MOST_BLUR);
    // Three blurs hold the blurred tip; the pixels beyond them fix the edges'
    // levels and offsets, whose errors the tip would otherwise take on.
    const double radius = std::clamp(3.0 + 3.0 * corner.sigma, 3.0, 8.0);
    const std::vector<Pixel> pixels = tipPixels(gray, corner, around, radius);
    if (pixels.size() < TIP_LEAST_PIXELS || !fitTo(pixels, corner)) return std::nullopt;
    if ((corner.tip - start.tip).norm() > TIP_MOST_MOVE) return std::nullopt;
    return corner.tip;
}

} // namespace calibcore
