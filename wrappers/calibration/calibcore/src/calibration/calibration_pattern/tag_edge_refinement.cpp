#include "tag_edge_refinement.h"

#include "gray_sampling.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace calibcore {
namespace {

// Edge samples keep clear of the corners by this fraction of the side: near a
// corner the profile would cross the other edge or a printed crossing square.
constexpr double EDGE_START = 0.1;
// Profiles reach this fraction of the tag's depth into and out of the tag:
// far enough to hold a blurred edge whole, short of the data cells behind the
// two-cell black border (a fifth of the tag), whose blur would tilt the
// profile.
constexpr double PROFILE_REACH = 0.12;
constexpr double PROFILE_STEP = 0.5; // pixels
// Least brightness step across an edge worth locating (gray levels).
constexpr double MIN_CONTRAST = 12.0;
// Longest profile reach (px, enough for a blur of 3 px) and most profiles
// per edge: more add time, not accuracy.
constexpr double MAX_REACH = 8.0;
constexpr int MAX_PROFILES = 24;
constexpr int ITERATIONS = 4;
// Corner moves (px) below which the refinement has settled.
constexpr double SETTLED = 0.01;

// Signed offset along `normal` (from dark to bright) of the edge crossing the
// profile through p. The edge sits where the profile's area above the dark
// level equals that of a sharp step: exact for any symmetric blur and for
// pixels that average the light falling on them, whatever the edge's phase
// against the pixel grid.
std::optional<double> edgeOffset(const cv::Mat &gray, const Eigen::Vector2d &p, const Eigen::Vector2d &normal,
                                 double reach, std::vector<double> &profile) {
    // Shorter profiles than a pixel either way cannot hold an edge.
    const int steps = int(std::floor(reach / PROFILE_STEP));
    if (steps * PROFILE_STEP < 1.0) return std::nullopt;
    const double half = steps * PROFILE_STEP;
    // The image is convex: a profile whose ends are inside is inside whole,
    // and its samples need no checks (this loop is most of the refinement's
    // time).
    if (!insideForBilinear(gray, p - steps * PROFILE_STEP * normal) ||
        !insideForBilinear(gray, p + steps * PROFILE_STEP * normal))
        return std::nullopt;
    profile.resize(std::size_t(2 * steps + 1));
    for (int i = -steps; i <= steps; ++i)
        profile[std::size_t(i + steps)] = bilinearInside(gray, p + i * PROFILE_STEP * normal);
    // Levels from the profile's fifths at either end.
    const std::size_t ends = std::max<std::size_t>(2, profile.size() / 5);
    double dark = 0.0, bright = 0.0;
    for (std::size_t i = 0; i < ends; ++i) {
        dark += profile[i] / double(ends);
        bright += profile[profile.size() - 1 - i] / double(ends);
    }
    if (bright - dark < MIN_CONTRAST) return std::nullopt;
    double area = 0.0; // trapezoid rule over the normalised profile
    for (std::size_t i = 0; i + 1 < profile.size(); ++i)
        area += 0.5 * PROFILE_STEP * (profile[i] + profile[i + 1] - 2.0 * dark) / (bright - dark);
    const double offset = half - area;
    if (std::abs(offset) > 0.8 * half) return std::nullopt;
    return offset;
}

// One edge as the curve v(u) = a + b u + c u^2 in its own frame: origin at
// its first corner, u along it, v along the outward normal. The quadratic
// term follows the bend a lens gives a straight edge; a straight line through
// the middle of a bent edge would miss both of its ends.
struct EdgeCurve {
    Eigen::Vector2d origin, along, normal;
    double length = 0.0;
    Eigen::Vector3d coefficients = Eigen::Vector3d::Zero();

    Eigen::Vector2d point(double u) const {
        return origin + u * along + (coefficients[0] + (coefficients[1] + coefficients[2] * u) * u) * normal;
    }
    Eigen::Vector2d tangent(double u) const {
        return (along + (coefficients[1] + 2.0 * coefficients[2] * u) * normal).normalized();
    }
};

// Fits v(u) through the points (u, v), dropping points far off the first fit
// once.
std::optional<Eigen::Vector3d> fitCurve(const std::vector<Eigen::Vector2d> &points, double length) {
    std::vector<bool> keep(points.size(), true);
    Eigen::Vector3d scaled = Eigen::Vector3d::Zero(); // in u / length, for conditioning
    auto residual = [&](const Eigen::Vector2d &point) {
        const double u = point.x() / length;
        return scaled[0] + (scaled[1] + scaled[2] * u) * u - point.y();
    };
    for (int pass = 0; pass < 2; ++pass) {
        Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
        Eigen::Vector3d right = Eigen::Vector3d::Zero();
        int n = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!keep[i]) continue;
            const double u = points[i].x() / length;
            const Eigen::Vector3d row(1.0, u, u * u);
            normal += row * row.transpose();
            right += row * points[i].y();
            ++n;
        }
        if (n < 6) return std::nullopt;
        scaled = normal.ldlt().solve(right);
        double squares = 0.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (keep[i]) squares += residual(points[i]) * residual(points[i]);
        }
        const double rms = std::sqrt(squares / n);
        if (pass == 1 && !(rms < 0.5)) return std::nullopt;
        const double limit = std::max(0.2, 3.0 * rms);
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (keep[i] && std::abs(residual(points[i])) > limit) keep[i] = false;
        }
    }
    return Eigen::Vector3d(scaled[0], scaled[1] / length, scaled[2] / (length * length));
}

std::optional<EdgeCurve> locateEdge(const cv::Mat &gray, const Eigen::Vector2d &from, const Eigen::Vector2d &to,
                                    const Eigen::Vector2d &centre) {
    EdgeCurve edge;
    edge.origin = from;
    edge.length = (to - from).norm();
    if (edge.length < 8.0) return std::nullopt;
    edge.along = (to - from) / edge.length;
    edge.normal = Eigen::Vector2d(-edge.along.y(), edge.along.x());
    if (edge.normal.dot(0.5 * (from + to) - centre) < 0.0) edge.normal = -edge.normal;
    // The black border's width across this edge is a share of the tag's depth
    // across it, which an oblique view makes much less than its length.
    const double depth = 2.0 * std::abs((centre - from).dot(edge.normal));
    const double reach = std::min(MAX_REACH, PROFILE_REACH * std::min(depth, edge.length));
    const int samples = std::clamp(int((1.0 - 2.0 * EDGE_START) * edge.length), 8, MAX_PROFILES);
    std::vector<Eigen::Vector2d> points; // (u, v)
    points.reserve(std::size_t(samples));
    std::vector<double> profile;
    for (int i = 0; i < samples; ++i) {
        const double u = edge.length * (EDGE_START + (1.0 - 2.0 * EDGE_START) * (i + 0.5) / samples);
        const auto offset = edgeOffset(gray, from + u * edge.along, edge.normal, reach, profile);
        if (offset) points.emplace_back(u, *offset);
    }
    if (double(points.size()) < 0.6 * samples) return std::nullopt;
    const auto coefficients = fitCurve(points, edge.length);
    if (!coefficients) return std::nullopt;
    edge.coefficients = *coefficients;
    return edge;
}

// Where the tangents of two edges at their meeting ends cross.
std::optional<Eigen::Vector2d> meet(const Eigen::Vector2d &a, const Eigen::Vector2d &da, const Eigen::Vector2d &b,
                                    const Eigen::Vector2d &db) {
    const double det = da.x() * (-db.y()) - da.y() * (-db.x());
    if (std::abs(det) < 0.1) return std::nullopt; // edges within ~6 degrees of parallel
    const Eigen::Vector2d rhs = b - a;
    const double s = (rhs.x() * (-db.y()) - rhs.y() * (-db.x())) / det;
    return a + s * da;
}

} // namespace

TagEdgeRefinement refineTagCornersOnEdges(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &start) {
    TagEdgeRefinement result;
    result.corners = start;
    std::array<Eigen::Vector2d, 4> current = start;
    double side = 0.0;
    for (int k = 0; k < 4; ++k) side += (start[std::size_t((k + 1) % 4)] - start[std::size_t(k)]).norm() / 4.0;
    for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
        const Eigen::Vector2d centre = (current[0] + current[1] + current[2] + current[3]) / 4.0;
        std::array<std::optional<EdgeCurve>, 4> edges;
        for (std::size_t k = 0; k < 4; ++k) edges[k] = locateEdge(gray, current[k], current[(k + 1) % 4], centre);
        std::array<Eigen::Vector2d, 4> next = current;
        std::array<bool, 4> found{};
        double moved = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto &before = edges[(k + 3) % 4], &after = edges[k];
            if (!before || !after) continue;
            const auto corner = meet(before->point(before->length), before->tangent(before->length), after->point(0.0),
                                     after->tangent(0.0));
            // A corner far from its start belongs to something else than this tag.
            if (!corner || (*corner - start[k]).norm() > 0.25 * side) continue;
            moved = std::max(moved, (*corner - current[k]).norm());
            next[k] = *corner;
            found[k] = true;
        }
        current = next;
        result.refined = found;
        if (moved < SETTLED) break;
    }
    result.corners = current;
    for (std::size_t k = 0; k < 4; ++k) {
        if (!result.refined[k]) result.corners[k] = start[k];
    }
    return result;
}

bool tagCornerIsCrossing(const cv::Mat &gray, const Eigen::Vector2d &corner, const Eigen::Vector2d &inside) {
    const Eigen::Vector2d outward = corner - inside;
    const double reach = 0.15 * outward.norm();
    if (reach < 1.5) return false;
    const Eigen::Vector2d w = outward.normalized(), across(-w.y(), w.x());
    const auto dark = bilinear(gray, corner - reach * w), opposite = bilinear(gray, corner + reach * w);
    const auto left = bilinear(gray, corner + reach * across), right = bilinear(gray, corner - reach * across);
    if (!dark || !opposite || !left || !right) return false;
    const double bright = 0.5 * (*left + *right);
    return bright - *dark >= MIN_CONTRAST && *opposite < 0.5 * (bright + *dark);
}

} // namespace calibcore
