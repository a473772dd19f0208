#include "tag_edge_refinement.h"

#include "blurred_corner.h"
#include "bright_margin.h"
#include "corner_tip_fit.h"
#include "gray_sampling.h"
#include "tag_face_tip_fit.h"
#include "tag_homography.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace calibcore {
namespace {

// The z component of the two plane vectors' cross product.
double cross(const Eigen::Vector2d &a, const Eigen::Vector2d &b) { return a.x() * b.y() - a.y() * b.x(); }

// The quadrilateral's corners as wedges along its sides, blurred by `sigma`.
std::array<BlurredCorner, 4> quadWedges(const std::array<Eigen::Vector2d, 4> &points, double sigma) {
    std::array<BlurredCorner, 4> wedges;
    for (std::size_t k = 0; k < 4; ++k) {
        wedges[k].tip = points[k];
        wedges[k].armA = (points[(k + 1) % 4] - points[k]).normalized();
        wedges[k].armB = (points[(k + 3) % 4] - points[k]).normalized();
        wedges[k].sigma = sigma;
    }
    return wedges;
}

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
// Largest difference of a profile's levels from the tag's, as a share of the
// tag's contrast: light falls evenly enough across one tag, a patch over it
// does not.
constexpr double LEVEL_TOLERANCE = 0.25;
// Most a profile's spread (px) may exceed the tag's, beyond twice it: a blur
// changes little across one tag.
constexpr double EXTRA_SPREAD = 0.5;
// Share of an edge's profiles that must lie on its curve for the edge to
// count as seen whole.
constexpr double WHOLE_SHARE = 0.9;
// Share of the profiles' reach by which the edge may lie off their middle
// before they are taken again around it.
constexpr double RECENTRED_OFFSET = 0.25;
// The tag's cells across its black border's outer edge, and the border's
// (the grid's tags: 36h11 codes inside a border two cells wide).
constexpr double TAG_CELLS = 10.0, BORDER_CELLS = 2.0;
// Corner moves (px) below which the refinement has settled.
constexpr double SETTLED = 0.01;

// One profile across an edge: where along the edge it lies (u), the edge's
// offset across it (v), the levels on its dark and bright sides, and how far
// (px) the normalised profile strays from a sharp step at the offset: about
// 0.8 sigma for a Gaussian blur, half its width for a grey band.
struct EdgeProfile {
    double u = 0.0, offset = 0.0, dark = 0.0, bright = 0.0, spread = 0.0;
    // Whether the corner's other edge (or its crossing square) is within
    // the profile's reach or blur.
    bool nearCorner = false;
};

// The edge crossing a profile of brightness samples PROFILE_STEP apart (from
// dark to bright), the middle sample at the offset's zero. The edge sits
// where the profile's area above the dark level equals that of a sharp step:
// exact for any symmetric blur and for pixels that average the light falling
// on them, whatever the edge's phase against the pixel grid.
std::optional<EdgeProfile> crossingOf(const std::vector<double> &profile) {
    const double half = double(profile.size() / 2) * PROFILE_STEP;
    // Levels from the profile's fifths at either end.
    const std::size_t ends = std::max<std::size_t>(2, profile.size() / 5);
    EdgeProfile edge;
    for (std::size_t i = 0; i < ends; ++i) {
        edge.dark += profile[i] / double(ends);
        edge.bright += profile[profile.size() - 1 - i] / double(ends);
    }
    const double contrast = edge.bright - edge.dark;
    if (contrast < MIN_CONTRAST) return std::nullopt;
    double area = 0.0; // trapezoid rule over the normalised profile
    for (std::size_t i = 0; i + 1 < profile.size(); ++i)
        area += 0.5 * PROFILE_STEP * (profile[i] + profile[i + 1] - 2.0 * edge.dark) / contrast;
    edge.offset = half - area;
    if (std::abs(edge.offset) > 0.8 * half) return std::nullopt;
    for (std::size_t i = 0; i < profile.size(); ++i) {
        const double x = double(i) * PROFILE_STEP - half, step = x < edge.offset ? 0.0 : 1.0;
        edge.spread += PROFILE_STEP * std::abs((profile[i] - edge.dark) / contrast - step);
    }
    return edge;
}

// Half the number of samples of a profile reaching `reach` either way; none
// when shorter than a pixel either way, which cannot hold an edge.
std::optional<int> profileSteps(double reach) {
    const int steps = int(std::floor(reach / PROFILE_STEP));
    if (steps * PROFILE_STEP < 1.0) return std::nullopt;
    return steps;
}

// The edge crossing the profile through p along `normal` (from dark to
// bright).
std::optional<EdgeProfile> edgeProfile(const cv::Mat &gray, const Eigen::Vector2d &p, const Eigen::Vector2d &normal,
                                       double reach, std::vector<double> &profile) {
    const auto steps = profileSteps(reach);
    if (!steps) return std::nullopt;
    // The image is convex: a profile whose ends are inside is inside whole,
    // and its samples need no checks (this loop is most of the refinement's
    // time).
    if (!insideForBilinear(gray, p - *steps * PROFILE_STEP * normal) ||
        !insideForBilinear(gray, p + *steps * PROFILE_STEP * normal))
        return std::nullopt;
    profile.resize(std::size_t(2 * *steps + 1));
    for (int i = -*steps; i <= *steps; ++i)
        profile[std::size_t(i + *steps)] = bilinearInside(gray, p + i * PROFILE_STEP * normal);
    return crossingOf(profile);
}

// What a blurred image of the tag predicts for one profile: the offset the
// neighbourhood adds to an edge through its foot, and whether the corner's
// other edge (or its crossing square) is within its reach or blur.
struct ProfileBias {
    double offset = 0.0;
    bool nearCorner = false;
};

// The tag's data cells next to one of its corners: the inner square that
// the black border leaves, as a wedge at its corner, blurred as the tag's
// edges are.
struct CellWedge {
    BlurredCorner wedge;
    // How bright the cells behind the edge at this profile are, as a share
    // of the tag's contrast (0: black cells, 1: white ones).
    double brightness = 0.0;
};

// Where the profile through p along `normal` would place an edge through p
// in the image of the blurred corner: its offset is what the corner's other
// edge, mixed in by the blur or reached by the profile, and the data cells
// behind the border, where the blur reaches them, add to the edge's. None
// where the profile sees one edge alone.
std::optional<ProfileBias> cornerBias(const BlurredCorner &corner, const CellWedge &cells, const Eigen::Vector2d &p,
                                      const Eigen::Vector2d &normal, double reach, std::vector<double> &profile) {
    const auto steps = profileSteps(reach);
    if (!steps) return std::nullopt;
    // With every sample more than four blurs from the other edge (and, where
    // a crossing square lies beyond the tip, the profile's foot more than
    // that from the tip: the square stays behind the tip), the profile sees
    // one edge alone.
    const Eigen::Vector2d other = std::abs(corner.armA.dot(normal)) < std::abs(corner.armB.dot(normal)) ? corner.armB
                                                                                                        : corner.armA;
    const double half = *steps * PROFILE_STEP, clear = 4.0 * corner.sigma;
    const double fromOther = std::abs(cross(other, p - corner.tip)) - half * std::abs(cross(other, normal));
    const bool nearCorner = fromOther <= clear || (corner.crossing && (p - corner.tip).norm() <= clear);
    // Bright cells the blur carries into the profile's inner end (their
    // brightness is none where it cannot).
    const bool nearCells = cells.brightness > 0.0;
    if (!nearCorner && !nearCells) return std::nullopt;
    profile.resize(std::size_t(2 * *steps + 1));
    for (int i = -*steps; i <= *steps; ++i) {
        const Eigen::Vector2d q = p + i * PROFILE_STEP * normal;
        double dark = darknessAt(corner, q);
        if (nearCells) dark -= cells.brightness * darknessAt(cells.wedge, q);
        profile[std::size_t(i + *steps)] = 255.0 * (1.0 - dark);
    }
    const auto crossing = crossingOf(profile);
    return ProfileBias{crossing ? crossing->offset : 0.0, nearCorner};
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

struct CurveFit {
    Eigen::Vector3d coefficients;
    int inliers = 0;
};

// Fits v(u) through the points (u, v), dropping points far off the first fit
// once.
std::optional<CurveFit> fitCurve(const std::vector<Eigen::Vector2d> &points, double length) {
    std::vector<bool> keep(points.size(), true);
    Eigen::Vector3d scaled = Eigen::Vector3d::Zero(); // in u / length, for conditioning
    auto residual = [&](const Eigen::Vector2d &point) {
        const double u = point.x() / length;
        return scaled[0] + (scaled[1] + scaled[2] * u) * u - point.y();
    };
    int n = 0;
    // Fits the kept points; the rms of their residuals, or nothing for too
    // few points.
    auto fit = [&]() -> std::optional<double> {
        Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
        Eigen::Vector3d right = Eigen::Vector3d::Zero();
        n = 0;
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
        return std::sqrt(squares / n);
    };
    const auto first = fit();
    if (!first) return std::nullopt;
    const double limit = std::max(0.2, 3.0 * *first);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i] && std::abs(residual(points[i])) > limit) keep[i] = false;
    }
    const auto rms = fit();
    if (!rms || !(*rms < 0.5)) return std::nullopt;
    return CurveFit{Eigen::Vector3d(scaled[0], scaled[1] / length, scaled[2] / (length * length)), n};
}

double angleBetween(const Eigen::Vector2d &a, const Eigen::Vector2d &b) {
    return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0));
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The profiles taken across one edge of the tag.
struct SampledEdge {
    EdgeCurve curve; // its frame; the coefficients once fitted
    int samples = 0; // profiles taken
    double reach = 0.0; // of the profiles either way
    double first = 0.0, last = 0.0; // where along the edge the profiles start and end
    bool fitted = false; // the curve holds its fit
    std::vector<EdgeProfile> profiles; // those that crossed an edge
};

// The edge's profiles, centred `shift` px out of the straight line between
// its corners; their offsets from that line.
void takeProfiles(const cv::Mat &gray, SampledEdge &sampled, double shift) {
    const EdgeCurve &edge = sampled.curve;
    sampled.profiles.clear();
    sampled.profiles.reserve(std::size_t(sampled.samples));
    std::vector<double> profile;
    for (int i = 0; i < sampled.samples; ++i) {
        const double u = sampled.first + (sampled.last - sampled.first) * (i + 0.5) / sampled.samples;
        auto crossing =
            edgeProfile(gray, edge.origin + u * edge.along + shift * edge.normal, edge.normal, sampled.reach, profile);
        if (!crossing) continue;
        crossing->u = u;
        crossing->offset += shift;
        sampled.profiles.push_back(*crossing);
    }
}

// from, to: the edge's corners.
std::optional<SampledEdge> sampleEdge(const cv::Mat &gray, const Eigen::Vector2d &from, const Eigen::Vector2d &to,
                                      const Eigen::Vector2d &centre) {
    SampledEdge sampled;
    EdgeCurve &edge = sampled.curve;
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
    const double start = EDGE_START * edge.length, end = edge.length - start;
    sampled.samples = std::clamp(int(end - start), 8, MAX_PROFILES);
    sampled.reach = reach;
    sampled.first = start;
    sampled.last = end;
    takeProfiles(gray, sampled, 0.0);
    // A start some pixels off the edge (a tag placed by its neighbours where
    // a lens bends the grid) leaves the edge near the profiles' ends, whose
    // levels then take in part of the step and fail the tag's: the profiles
    // are taken again around where they found the edge.
    if (2 * sampled.profiles.size() < std::size_t(sampled.samples)) return sampled;
    std::vector<double> offsets;
    for (const EdgeProfile &p : sampled.profiles) offsets.push_back(p.offset);
    const double shift = median(offsets);
    if (std::abs(shift) > RECENTRED_OFFSET * reach) takeProfiles(gray, sampled, shift);
    return sampled;
}

// The tag's dark and bright levels and its edges' spread: the medians over
// its edges' profiles.
struct TagLevels {
    double dark = 0.0, bright = 0.0, spread = 0.0;
};

std::optional<TagLevels> tagLevels(const std::array<std::optional<SampledEdge>, 4> &edges) {
    std::vector<double> dark, bright, spread;
    for (const auto &edge : edges) {
        if (!edge) continue;
        for (const EdgeProfile &p : edge->profiles) {
            dark.push_back(p.dark);
            bright.push_back(p.bright);
            spread.push_back(p.spread);
        }
    }
    if (dark.empty()) return std::nullopt;
    return TagLevels{median(dark), median(bright), median(spread)};
}

// The Gaussian blur (sigma, px) whose straight edge gives profiles reaching
// `reach` either way this spread. About spread / sqrt(2 / pi), but the
// profiles' end levels take in the blur's tails and narrow the spread the
// more the shorter the profiles are: the blur is found through the same
// measure on a blurred edge.
double blurOfSpread(double spread, double reach) {
    const auto steps = profileSteps(reach);
    if (!steps) return spread / 0.798;
    // The spread at blurs BLUR_STEP apart, once per profile length: a tag
    // needs the blur at every pass.
    constexpr double BLUR_STEP = 0.02;
    thread_local std::map<int, std::vector<double>> tables;
    std::vector<double> &spreads = tables[*steps];
    const int blurs = int(0.5 * *steps * PROFILE_STEP / BLUR_STEP);
    if (spreads.empty()) {
        std::vector<double> profile(std::size_t(2 * *steps + 1));
        for (int b = 1; b <= blurs; ++b) {
            // Averaged over where the edge falls between the samples: a
            // sharp edge's spread depends on it.
            constexpr int PHASES = 4;
            double sum = 0.0;
            for (int phase = 0; phase < PHASES; ++phase) {
                const double shift = PROFILE_STEP * phase / PHASES;
                for (int i = -*steps; i <= *steps; ++i)
                    profile[std::size_t(i + *steps)] = 255.0 * normalCdf((i * PROFILE_STEP - shift) / (b * BLUR_STEP));
                const auto crossing = crossingOf(profile);
                sum += crossing ? crossing->spread / PHASES : std::numeric_limits<double>::infinity();
            }
            spreads.push_back(sum);
        }
    }
    // The spread grows with the blur: the first blur at or above it,
    // interpolated from the one before.
    const auto above = std::lower_bound(spreads.begin(), spreads.end(), spread);
    if (above == spreads.end()) return blurs * BLUR_STEP;
    if (above == spreads.begin()) return BLUR_STEP;
    const double b = double(above - spreads.begin()) + 1.0, below = *(above - 1);
    const double share = std::isfinite(*above) ? (spread - below) / (*above - below) : 0.0;
    return (b - 1.0 + share) * BLUR_STEP;
}

// The cells' brightness behind the edge at `foot`: the image in the middle
// of their first row, where the border's blur still darkens it a little;
// none where they lie more than three blurs beyond a profile reaching `reach`
// into the tag.
double cellBrightness(const cv::Mat &gray, const Eigen::Vector2d &foot, const Eigen::Vector2d &normal, double reach,
                      const CellWedge &cells, const TagLevels &levels) {
    // The border's width along the profile: to the cells' edge that runs
    // along this one.
    const Eigen::Vector2d &arm = std::abs(cross(cells.wedge.armA, normal)) > std::abs(cross(cells.wedge.armB, normal))
                                     ? cells.wedge.armA
                                     : cells.wedge.armB;
    const double across = std::abs(cross(arm, normal));
    if (across < 0.5) return 0.0;
    const double width = std::abs(cross(arm, foot - cells.wedge.tip)) / across;
    if (width - reach > 3.0 * cells.wedge.sigma) return 0.0;
    const double halfCell = 0.5 * width / BORDER_CELLS;
    const auto level = bilinear(gray, foot - (width + halfCell) * normal);
    if (!level || !(levels.bright > levels.dark)) return 0.0;
    const double seen = (*level - levels.dark) / (levels.bright - levels.dark);
    return std::clamp(seen / normalCdf(halfCell / cells.wedge.sigma), 0.0, 1.0);
}

// Takes out of each profile's offset what the corner at the nearer end of its
// edge, and the data cells behind the border, add to it. The corners' edges
// are the straight lines between the tag's current corners, the cells'
// edges those between the inner corners of its border, blurred as much as
// the tag's edges are.
// startCells, endCells: none where the tag's cells could not be placed.
void removeCornerBias(const cv::Mat &gray, SampledEdge &edge, const BlurredCorner &start, const BlurredCorner &end,
                      const BlurredCorner *startCells, const BlurredCorner *endCells, const TagLevels &levels) {
    std::vector<double> profile;
    for (EdgeProfile &p : edge.profiles) {
        const bool nearStart = p.u < 0.5 * edge.curve.length;
        const Eigen::Vector2d foot = edge.curve.origin + p.u * edge.curve.along;
        const BlurredCorner *wedge = nearStart ? startCells : endCells;
        CellWedge cells;
        if (wedge) {
            cells.wedge = *wedge;
            cells.brightness = cellBrightness(gray, foot, edge.curve.normal, edge.reach, cells, levels);
        }
        const auto bias = cornerBias(nearStart ? start : end, cells, foot, edge.curve.normal, edge.reach, profile);
        p.nearCorner = bias && bias->nearCorner;
        if (bias) p.offset -= bias->offset;
    }
}

// How an edge was seen.
enum class EdgeSight {
    Lost, // too few profiles crossed it: out of the image, or not there
    Covered, // it is there, but broken, covered or bent along part of it
    Whole, // seen along its length, every profile on its curve
};

// Fits the edge's curve through its profiles that look like the tag's
// edges: a grey patch over part of an edge leaves a step at its own border,
// which can run as straight as the tag's edge beside it, but not with the
// tag's levels on either side; a patch across the edge and within the
// profiles' reach leaves the levels, but widens the step.
EdgeSight fitEdge(SampledEdge &edge, const TagLevels &levels) {
    const double contrast = levels.bright - levels.dark;
    const double widest = std::max(2.0 * levels.spread, levels.spread + EXTRA_SPREAD);
    std::vector<Eigen::Vector2d> points; // (u, v)
    // Profiles that reach the corner's other edge take in its levels: on a
    // short edge of a small tag the first and last are a share of its
    // profiles that says nothing of the edge being covered. More of them
    // are blur reaching past the tag's border, which is not excused.
    int mixed = 0;
    for (const EdgeProfile &p : edge.profiles) {
        if (std::abs(p.dark - levels.dark) <= LEVEL_TOLERANCE * contrast &&
            std::abs(p.bright - levels.bright) <= LEVEL_TOLERANCE * contrast && p.spread <= widest)
            points.emplace_back(p.u, p.offset);
        else if (p.nearCorner)
            ++mixed;
    }
    const bool there = double(edge.profiles.size()) >= 0.5 * edge.samples;
    if (double(points.size()) < 0.6 * edge.samples) return there ? EdgeSight::Covered : EdgeSight::Lost;
    const auto fit = fitCurve(points, edge.curve.length);
    if (!fit) return EdgeSight::Covered;
    edge.curve.coefficients = fit->coefficients;
    edge.fitted = true;
    const int excused = std::min(mixed, 2);
    return double(fit->inliers) >= WHOLE_SHARE * (edge.samples - excused) ? EdgeSight::Whole : EdgeSight::Covered;
}

// Whether the tag's levels are where they belong between a corner and the
// first profiles of its edges, which keep clear of it: bright just outside
// either edge, dark inside along the bisector. A patch over the tip alone
// changes no profile, but the corner it hides is not seen.
bool tipSeen(const cv::Mat &gray, const Eigen::Vector2d &corner, const SampledEdge &before, const SampledEdge &after,
             const TagLevels &levels) {
    const double tolerance = LEVEL_TOLERANCE * (levels.bright - levels.dark);
    auto atLevel = [&](const Eigen::Vector2d &p, double level) {
        const auto value = bilinear(gray, p);
        return value && std::abs(*value - level) <= tolerance;
    };
    const Eigen::Vector2d intoAfter = after.curve.along, intoBefore = -before.curve.along;
    const double angle = angleBetween(intoAfter, intoBefore);
    // Outside an edge and along it from the tip, short of where the other
    // edge's line continues past an obtuse tip (where a printed grid has its
    // crossing square) and of the blur around the tip.
    auto outsideSeen = [&](const SampledEdge &edge, const Eigen::Vector2d &along, double clear) {
        const double out = 0.9 * edge.reach;
        const double from = out / std::tan(std::min(M_PI - angle, 0.5 * M_PI)) + std::max(1.0, 0.5 * edge.reach);
        for (const double share : {0.0, 0.5}) {
            const double w = from + share * (clear - from);
            if (w > clear) break;
            if (!atLevel(corner + w * along + out * edge.curve.normal, levels.bright)) return false;
        }
        return true;
    };
    if (!outsideSeen(after, intoAfter, after.first) ||
        !outsideSeen(before, intoBefore, before.curve.length - before.last))
        return false;
    // Inside along the bisector, as far from either edge as the middle of
    // the black border (a fifth of the tag's depth across an edge, whose
    // profiles reach PROFILE_REACH of it): nearer the edges, the blur of a
    // foreshortened tag's 60 degree tip brightens the sample past the tag's
    // dark level.
    const double depth = 0.5 * BORDER_CELLS / TAG_CELLS / PROFILE_REACH * std::min(after.reach, before.reach);
    const Eigen::Vector2d bisector = (intoAfter + intoBefore).normalized();
    return atLevel(corner + depth / std::max(std::sin(0.5 * angle), 0.1) * bisector, levels.dark);
}

// The data cells inside the black border as wedges at its inner corners,
// placed through the tag's homography from its corners.
// None where the corners fix no homography.
std::optional<std::array<BlurredCorner, 4>> cellWedges(const std::array<Eigen::Vector2d, 4> &corners, double sigma) {
    const std::vector<Eigen::Vector2d> square{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
    const auto homography = PlaneHomography::fit(square, {corners.begin(), corners.end()});
    if (!homography) return std::nullopt;
    const double border = BORDER_CELLS / TAG_CELLS;
    std::array<Eigen::Vector2d, 4> inner;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto point = (*homography)(Eigen::Vector2d::Constant(border) + (1.0 - 2.0 * border) * square[k]);
        if (!point) return std::nullopt;
        inner[k] = *point;
    }
    return quadWedges(inner, sigma);
}

// Cosine of a corner's angle from which its edge lines' errors move their
// crossing 1.7 times as far or more (angles under 70 or over 110 degrees).
constexpr double LEAST_SKEW = 0.35;

// The corner between the edges `before` and `after` (it starts `after` and
// ends `before`) placed on the pixels around its tip, from where their curves
// meet; `sight` holds the blur and whether it is a crossing; gapBefore,
// gapAfter: the shares of the tag's depth left bright beyond either edge.
std::optional<Eigen::Vector2d> tipOnPixels(const cv::Mat &gray, const BlurredCorner &sight, const SampledEdge &before,
                                           const SampledEdge &after, const Eigen::Vector2d &meeting,
                                           const Eigen::Vector2d &centre, double gapBefore, double gapAfter) {
    BlurredCorner corner = sight;
    corner.tip = meeting;
    corner.armA = after.curve.tangent(0.0);
    corner.armB = -before.curve.tangent(before.curve.length);
    // Near a right angle the lines' crossing is as good as their offsets,
    // and the model's Gaussian, not the pixels' square, would bias a sharp tip.
    if (std::abs(corner.armA.dot(corner.armB)) < LEAST_SKEW) return std::nullopt;
    auto depth = [&](const SampledEdge &edge) {
        return 2.0 * std::abs((centre - edge.curve.origin).dot(edge.curve.normal));
    };
    const double depthA = depth(after), depthB = depth(before), border = BORDER_CELLS / TAG_CELLS;
    return fitCornerTip(gray, corner,
                        TipSurroundings{border * depthA, border * depthB, gapAfter * depthA, gapBefore * depthB,
                                        std::min(gapAfter, LEAST_TAG_GAP) * depthA,
                                        std::min(gapBefore, LEAST_TAG_GAP) * depthB});
}

// A tip flatter than this (cosine; 130 degrees) is placed on the tag's face
// where its fitted blur is at least this (sigma, px): the blur then reaches
// across much of the border and into the cells behind it, and the corner's
// own model, placing the tip along its flat edges, takes that on several
// times over. The edges' spread gives the blur too roughly to choose by.
// Sharp tips stay with the corner's model: fitted to the few pixels between
// a sharp tip and its neighbours, the face placed them no better.
constexpr double FACE_TIP_COSINE = 0.643, FACE_TIP_BLUR = 0.8;

// The corner k between the edges `before` and `after` placed on the tag's
// face, from `tip`; `sight` holds the blur and whether it is a crossing.
std::optional<Eigen::Vector2d> tipOnFace(const cv::Mat &gray, const TagFace &face, std::size_t k,
                                         const BlurredCorner &sight, const SampledEdge &before,
                                         const SampledEdge &after, const Eigen::Vector2d &tip,
                                         const std::array<Eigen::Vector2d, 4> &corners,
                                         const TagEdgeSurroundings &around) {
    FaceCorner start;
    start.k = k;
    start.corner = sight;
    start.corner.tip = tip;
    start.corner.armA = after.curve.tangent(0.0);
    start.corner.armB = -before.curve.tangent(before.curve.length);
    if (!(start.corner.armA.dot(start.corner.armB) < -FACE_TIP_COSINE)) return std::nullopt;
    // The cells' size at the tip, along either edge, from the homography of
    // the tag's corners.
    const std::vector<Eigen::Vector2d> cells{face.corner(0), face.corner(1), face.corner(2), face.corner(3)};
    const auto homography = PlaneHomography::fit(cells, {corners.begin(), corners.end()});
    if (!homography) return std::nullopt;
    constexpr double STEP = 0.01; // cells
    auto cellSize = [&](std::size_t towards) -> std::optional<double> {
        const Eigen::Vector2d along = (face.corner(towards) - face.corner(k)).normalized();
        const auto from = (*homography)(face.corner(k)), to = (*homography)(face.corner(k) + STEP * along);
        if (!from || !to) return std::nullopt;
        return (*to - *from).norm() / STEP;
    };
    const auto cellA = cellSize((k + 1) % 4), cellB = cellSize((k + 3) % 4);
    if (!cellA || !cellB) return std::nullopt;
    start.cellA = *cellA;
    start.cellB = *cellB;
    start.gap = around.gap;
    start.leastBlur = FACE_TIP_BLUR;
    return fitTipOnFace(gray, face, start);
}

// The surroundings with the gap beyond each edge on the grid's outline
// widened to the grid's spacing where the image is bright out to there: from
// clear of the edge's blur to a blur short of the spacing, where a dark
// border starting at it would darken the image by a sixth of the contrast.
// sigma: the tag's blur (px).
TagEdgeSurroundings seenMargins(const cv::Mat &gray, const std::array<std::optional<SampledEdge>, 4> &edges,
                                const Eigen::Vector2d &centre, double sigma, const TagLevels &levels,
                                TagEdgeSurroundings around) {
    for (std::size_t k = 0; k < 4; ++k) {
        if (!(around.outline[k] > around.gap[k]) || !edges[k] || !edges[k]->fitted) continue;
        const EdgeCurve &curve = edges[k]->curve;
        const double depth = 2.0 * std::abs((centre - curve.origin).dot(curve.normal));
        std::vector<Eigen::Vector2d> feet;
        const int steps = std::max(2, int(std::ceil(curve.length)));
        for (int i = 0; i <= steps; ++i) feet.push_back(curve.point(curve.length * i / steps));
        if (brightBeyondEdge(gray, feet, curve.normal, 3.0 * sigma + 0.5, around.outline[k] * depth - sigma,
                             levels.bright, LEVEL_TOLERANCE * (levels.bright - levels.dark)))
            around.gap[k] = around.outline[k];
    }
    return around;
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

TagEdgeRefinement refineTagCornersOnEdges(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &start,
                                          TagEdgeSurroundings around, const TagFace *face) {
    TagEdgeRefinement result;
    result.corners = start;
    std::array<Eigen::Vector2d, 4> current = start;
    double side = 0.0;
    for (int k = 0; k < 4; ++k) side += (start[std::size_t((k + 1) % 4)] - start[std::size_t(k)]).norm() / 4.0;
    // The last pass's edges and the corners they gave, for the tips.
    std::array<std::optional<SampledEdge>, 4> edges;
    std::array<BlurredCorner, 4> corners;
    std::optional<TagLevels> lastLevels;
    Eigen::Vector2d centre;
    for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
        centre = (current[0] + current[1] + current[2] + current[3]) / 4.0;
        for (std::size_t k = 0; k < 4; ++k) edges[k] = sampleEdge(gray, current[k], current[(k + 1) % 4], centre);
        const auto levels = tagLevels(edges);
        lastLevels = levels;
        if (levels) {
            // The tag's blur, from profiles of its edges' middle reach.
            std::vector<double> reaches;
            for (const auto &edge : edges) {
                if (edge) reaches.push_back(edge->reach);
            }
            const double reach = median(reaches);
            corners = quadWedges(current, std::max(blurOfSpread(levels->spread, reach), 0.2));
            for (std::size_t k = 0; k < 4; ++k) corners[k].crossing = tagCornerIsCrossing(gray, current, k);
            const auto cells = cellWedges(current, corners[0].sigma);
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t n = (k + 1) % 4;
                if (!edges[k]) continue;
                removeCornerBias(gray, *edges[k], corners[k], corners[n], cells ? &(*cells)[k] : nullptr,
                                 cells ? &(*cells)[n] : nullptr, *levels);
            }
        }
        std::array<EdgeSight, 4> sight{EdgeSight::Lost, EdgeSight::Lost, EdgeSight::Lost, EdgeSight::Lost};
        for (std::size_t k = 0; k < 4; ++k) {
            if (edges[k] && levels) sight[k] = fitEdge(*edges[k], *levels);
        }
        std::array<Eigen::Vector2d, 4> next = current;
        double moved = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t b = (k + 3) % 4, a = k;
            result.refined[k] = false;
            result.hidden[k] = sight[b] == EdgeSight::Covered || sight[a] == EdgeSight::Covered;
            if (!edges[b] || !edges[a] || !edges[b]->fitted || !edges[a]->fitted) continue;
            const EdgeCurve &before = edges[b]->curve, &after = edges[a]->curve;
            const auto corner =
                meet(before.point(before.length), before.tangent(before.length), after.point(0.0), after.tangent(0.0));
            // A corner far from its start belongs to something else than this tag.
            if (!corner || (*corner - start[k]).norm() > 0.25 * side) continue;
            moved = std::max(moved, (*corner - current[k]).norm());
            next[k] = *corner;
            const bool whole = sight[b] == EdgeSight::Whole && sight[a] == EdgeSight::Whole;
            result.refined[k] = whole && tipSeen(gray, *corner, *edges[b], *edges[a], *levels);
            result.hidden[k] = result.hidden[k] || (whole && !result.refined[k]);
        }
        current = next;
        if (moved < SETTLED) break;
    }
    result.corners = current;
    if (lastLevels) around = seenMargins(gray, edges, centre, corners[0].sigma, *lastLevels, around);
    for (std::size_t k = 0; k < 4; ++k) {
        if (!result.refined[k]) {
            result.corners[k] = start[k];
            continue;
        }
        const std::size_t b = (k + 3) % 4;
        const auto tip =
            tipOnPixels(gray, corners[k], *edges[b], *edges[k], current[k], centre, around.gap[b], around.gap[k]);
        if (tip) result.corners[k] = *tip;
        if (!face) continue;
        if (const auto onFace =
                tipOnFace(gray, *face, k, corners[k], *edges[b], *edges[k], result.corners[k], current, around))
            result.corners[k] = *onFace;
    }
    return result;
}

bool tagCornerIsCrossing(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &corners, std::size_t k) {
    // Samples a tenth of a side from the corner along its two edges, in the
    // tag's own frame: inside the tag, in the square across the tip, and in
    // the two gaps beside it. Taken along the bisector alone, an obtuse
    // corner's samples would sit in the blur of its edges.
    const Eigen::Vector2d &corner = corners[k];
    const Eigen::Vector2d a = 0.1 * (corners[(k + 1) % 4] - corner), b = 0.1 * (corners[(k + 3) % 4] - corner);
    // Each sample's distance from the edges' lines.
    if (std::abs(cross(a, b)) < std::max(a.norm(), b.norm())) return false;
    const auto dark = bilinear(gray, corner + a + b), opposite = bilinear(gray, corner - a - b);
    const auto left = bilinear(gray, corner + a - b), right = bilinear(gray, corner - a + b);
    if (!dark || !opposite || !left || !right) return false;
    const double bright = 0.5 * (*left + *right);
    return bright - *dark >= MIN_CONTRAST && *opposite < 0.5 * (bright + *dark);
}

} // namespace calibcore
