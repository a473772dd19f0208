/*
 * Keeps a small image patch per track and corrects later positions by fitting that patch to the
 * new image with an affine warp. follow() drives one step: it drops stale tracks, anchors new ones
 * in the previous image and then refines the tracked points in the current one. The costly part,
 * gradients and inverse Hessian, is computed once per anchor, so an iteration of the fit only
 * samples the image and multiplies matrices.
 */
#include "tracker/flow/affine_anchor.h"

#include "tracker/flow/bilinear_sample.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

constexpr int MAX_ITERATIONS = 30;
constexpr float MAX_SHIFT = 4.0f;
constexpr float MAX_DEFORMATION = 0.5f;
constexpr float SETTLED = 1e-3f;

// Bilinear value with the edge pixels repeated outside the image.
float sample(const cv::Mat &image, float x, float y) {
    return bilinearValue<uint8_t>(image, bilinearSample(x, y, image.cols, image.rows));
}

} // namespace

AffineAnchors::AffineAnchors(int side) : side(side) {
    // An odd side gives the window a centre pixel: 5 covers the offsets -2 to 2.
    if (side < 5 || side % 2 == 0) util::throwError("The anchor window side must be odd and at least 5, got %d.", side);
}

void AffineAnchors::keepOnly(const std::vector<int> &ids) {
    // Sorted in a member copy, which leaves the caller's order alone and reuses the buffer between
    // calls.
    keep = ids;
    std::sort(keep.begin(), keep.end());
    for (auto it = anchors.begin(); it != anchors.end();) {
        if (std::binary_search(keep.begin(), keep.end(), it->first))
            ++it;
        else
            it = anchors.erase(it);
    }
}

void AffineAnchors::addIfMissing(int id, const cv::Mat &image, Feature::Point point) {
    if (anchors.count(id) || image.cols < 2 || image.rows < 2 || image.type() != CV_8UC1) return;
    const int half = side / 2, n = side * side;
    Anchor anchor;
    anchor.values.resize(std::size_t(n));
    anchor.jacobian.resize(n, 6);
    for (int v = -half, j = 0; v <= half; ++v) {
        for (int u = -half; u <= half; ++u, ++j) {
            const float x = point.x + float(u), y = point.y + float(v);
            anchor.values[std::size_t(j)] = sample(image, x, y);
            // The two samples lie one pixel apart, so their difference is already the gradient per
            // pixel.
            const float gx = sample(image, x + 0.5f, y) - sample(image, x - 0.5f, y);
            const float gy = sample(image, x, y + 0.5f) - sample(image, x, y - 0.5f);
            // The column order must match `q` in refine(): shift x, shift y, then the u and v
            // terms of x and of y.
            anchor.jacobian.row(j) << gx, gy, gx * float(u), gx * float(v), gy * float(u), gy * float(v);
        }
    }
    // The residual's mean is dropped (a brightness change of the whole patch
    // is not a motion), so the fit sees the Jacobian less its mean.
    const Eigen::Matrix<double, 1, 6> mean = anchor.jacobian.colwise().mean().cast<double>();
    // Subtracting n * mean' * mean gives the same matrix as centring each Jacobian column first.
    const Eigen::Matrix<double, 6, 6> hessian =
        (anchor.jacobian.transpose() * anchor.jacobian).cast<double>() - double(n) * mean.transpose() * mean;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(hessian);
    const auto &eigenvalues = solver.eigenvalues();
    // A flat or edge-only patch pins the fit down in some direction not at all.
    if (!(eigenvalues(0) > 1e-8 * eigenvalues(5))) return;
    anchor.inverseHessian = hessian.inverse().cast<float>();
    anchors.emplace(id, std::move(anchor));
}

bool AffineAnchors::refine(int id, const cv::Mat &image, Feature::Point &point) {
    const auto found = anchors.find(id);
    if (found == anchors.end() || image.empty() || image.type() != CV_8UC1) return false;
    const Anchor &anchor = found->second;
    const int half = side / 2, n = side * side;
    Eigen::Matrix<float, 6, 1> q;
    q << point.x, point.y, 0.0f, 0.0f, 0.0f, 0.0f;
    // Every tracked point of every frame comes here: the residuals reuse one buffer.
    error.resize(n);
    // With a side of 21 this is 10 * 1.5 + 4 + 1 = 20 px, so a 640 px wide image accepts x from 20
    // to below 620.
    const float reach = float(half) * (1.0f + MAX_DEFORMATION) + MAX_SHIFT + 1.0f;
    if (!(point.x >= reach && point.y >= reach && point.x < float(image.cols) - reach &&
          point.y < float(image.rows) - reach))
        return false;
    for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
        for (int v = -half, j = 0; v <= half; ++v) {
            for (int u = -half; u <= half; ++u, ++j) {
                const float x = q(0) + (1.0f + q(2)) * float(u) + q(3) * float(v);
                const float y = q(1) + q(4) * float(u) + (1.0f + q(5)) * float(v);
                error(j) = sample(image, x, y) - anchor.values[std::size_t(j)];
            }
        }
        // With the mean removed the residuals sum to zero, so the product with the uncentred
        // Jacobian below equals the one with the centred Jacobian that the Hessian was built from.
        error.array() -= error.mean();
        // Inverse compositional: the step warps the anchor, so the warp takes
        // its inverse, x -> A (I + D)^-1 (x - d) + t.
        const Eigen::Matrix<float, 6, 1> step = anchor.inverseHessian * (anchor.jacobian.transpose() * error);
        Eigen::Matrix2f a, d;
        a << 1.0f + q(2), q(3), q(4), 1.0f + q(5);
        d << 1.0f + step(2), step(3), step(4), 1.0f + step(5);
        if (std::abs(d.determinant()) < 1e-3f) return false;
        const Eigen::Matrix2f updated = a * d.inverse();
        // For an undeformed patch at x = 100, a step of 0.5 in x moves the point to 99.5.
        const Eigen::Vector2f shift = q.head<2>() - updated * step.head<2>();
        q << shift(0), shift(1), updated(0, 0) - 1.0f, updated(0, 1), updated(1, 0), updated(1, 1) - 1.0f;
        // Measured from the incoming point, which stays unchanged until success, so this limits
        // the total drift and not that of one iteration.
        if (!q.allFinite() || std::abs(q(0) - point.x) > MAX_SHIFT || std::abs(q(1) - point.y) > MAX_SHIFT ||
            q.tail<4>().cwiseAbs().maxCoeff() > MAX_DEFORMATION)
            return false;
        // Only the shift has to settle; the deformation may still be changing. It is then
        // discarded, and the next call starts again from an undeformed patch.
        if (std::hypot(step(0), step(1)) < SETTLED) {
            point = {q(0), q(1)};
            return true;
        }
    }
    return false;
}

void AffineAnchors::follow(const std::vector<int> &ids, const cv::Mat &previous,
                           const std::vector<Feature::Point> &before, const std::vector<int> &status,
                           const cv::Mat &current, std::vector<Feature::Point> &now) {
    // Runs before anchoring, so an id that was absent for a step and returns gets a new patch.
    // `before`, `status` and `now` are indexed in parallel with `ids` and must be at least as
    // long.
    keepOnly(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        addIfMissing(ids[i], previous, before[i]);
        // The result can be ignored because a failed fit leaves `now[i]` at the position the flow
        // gave.
        if (status[i] == Feature::TRACKED) refine(ids[i], current, now[i]);
    }
}

} // namespace tracker
