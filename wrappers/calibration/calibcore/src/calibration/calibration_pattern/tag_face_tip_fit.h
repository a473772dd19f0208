#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_FACE_TIP_FIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_FACE_TIP_FIT_H

// A tag corner's tip placed by the tag's whole face around it. Once the blur
// spans the black border at a flat tip, the pixels near the tip mix in the
// data cells behind the border, and a model of the corner alone leaves them
// out (few pixels remain) or takes them for its own edges, whose crossing
// slides along them. The tag's face is known (the grid says which code every
// tag carries), so the border and the cells near the tip are drawn as
// printed, carried into the image along the edges' directions with the
// cells' size at the tip, and blurred; the tip, the blur, the two levels,
// small turns of the edges and a small growth of the cells are fitted to
// every pixel around it.

#include "blurred_corner.h"
#include "tag_face.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <optional>

namespace calibcore {

struct FaceCorner {
    std::size_t k = 0; // the grid's corner of the tag
    // The tip to start from, the edges' directions (armA to corner k + 1,
    // armB to corner k + 3), the blur and whether a printed square lies
    // across the tip.
    BlurredCorner corner;
    double cellA = 0.0, cellB = 0.0; // px per cell along armA, armB at the tip
    // Cells left bright beyond each edge (edge j from corner j to j + 1):
    // pixels further out, near the neighbouring tags, are left out.
    std::array<double, 4> gap{};
    // Least fitted blur (sigma, px) at which the tip is placed: under it the
    // blur stays within the border, and a blur applied on the pixel grid
    // departs too far from the face's Gaussian.
    double leastBlur = 0.0;
};

// gray: 8-bit single channel. The tip, or none where too few pixels around it
// are in the image, the fit does not settle, the face does not match the
// pixels (a patch over the cells), the blur is less than start.leastBlur or
// the tip lands further than a pixel from the start.
std::optional<Eigen::Vector2d> fitTipOnFace(const cv::Mat &gray, const TagFace &face, const FaceCorner &start);

} // namespace calibcore

#endif
