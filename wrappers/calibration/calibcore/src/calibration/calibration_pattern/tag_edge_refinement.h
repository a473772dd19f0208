#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_EDGE_REFINEMENT_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_EDGE_REFINEMENT_H

// Sub-pixel corners of a tag from its four outer edges. A tag's outer corner
// is a lone dark corner (or, on a printed grid, a crossing that a black
// square touches); a corner refinement that looks only at the gradients
// around it is pulled into the tag on the first and locks to the pixel grid
// on the second. The edges are long and straight, so each is located where
// it crosses many short profiles across it, a curve is fitted through those
// points and the corners are the meeting points of neighbouring edges.
// Near a corner, and most near an acute one, the blur mixes the other edge
// into the profiles, and where the border is thin, the white data cells
// behind it; what they add is taken out of them, as a blurred image of the
// corner and of the cells says it would be. Where the edges meet far from a
// right angle, their crossing takes their errors on several times over; such
// a tip is placed on the pixels around it instead (corner_tip_fit.h), and,
// once the blur spans a flat tip's black border, on the tag's whole face
// around it where the face is known (tag_face_tip_fit.h).

#include "tag_face.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>

namespace calibcore {

// Share of a tag's depth across an edge that a grid leaves bright beyond it,
// at least (grids space their tags a fifth to a third of a tag apart).
constexpr double LEAST_TAG_GAP = 0.2;

// What lies beyond each edge of the tag: bright for this share of the tag's
// depth across the edge, then dark (a neighbouring tag, or a printed grid's
// crossing square's far edge) or unknown (past a grid's outer margin). Edge k
// runs from corner k to corner k + 1. The smallest plausible gap where the
// grid is not known: pixels further out are left out of the tips' fits.
struct TagEdgeSurroundings {
    std::array<double, 4> gap{LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP, LEAST_TAG_GAP};
    // Beyond an edge on the grid's outline, the share a margin as wide as the
    // gaps between its tags would leave bright: the gap where the image
    // shows it bright that far. None (0) where a neighbour faces the edge or
    // no grid is known. A tip at the outline of a small tag otherwise keeps
    // too few of its pixels outside its edges to be placed.
    std::array<double, 4> outline{};
};

struct TagEdgeRefinement {
    // The corners in the order they run round the tag (either sense).
    std::array<Eigen::Vector2d, 4> corners;
    // Whether both edges of a corner were seen whole, every profile across
    // them with the tag's levels and on their curves; a corner that was not
    // keeps its starting position.
    std::array<bool, 4> refined{};
    // Whether an edge of a corner was there but broken, covered or bent
    // along part of it: the corner is hidden, and no other refinement may
    // place it.
    std::array<bool, 4> hidden{};
};

// gray: 8-bit single channel. start: the tag's corners to within about a
// pixel, in order round the tag; the tag (its black border) is the dark side
// of every edge. around: the gaps beyond its edges, in the same order. face:
// the tag's printed face, with the corners then in the grid's order; none
// where its code is not known.
TagEdgeRefinement refineTagCornersOnEdges(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &start,
                                          TagEdgeSurroundings around = {}, const TagFace *face = nullptr);

// Whether the tag's corner k (corners in order round the tag) is a crossing:
// dark also on the side diagonally opposite the tag, as where a printed grid
// puts its black squares.
bool tagCornerIsCrossing(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &corners, std::size_t k);

} // namespace calibcore

#endif
