#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_TIP_FIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_TIP_FIT_H

// A tag corner's tip placed on the pixels around it. Two edge lines meeting
// at an acute angle put their crossing far off for a small error in either
// (at 30 degrees, a line 0.04 px off moves the tip 0.14 px along the
// bisector). The pixels near the tip see the tip itself: the blurred corner
// model, with the edges' directions kept, fitted to them for the tip, the
// blur and the two levels places it without that amplification. A lone
// acute tip is then moved along its bisector to where slices across its
// wedge put it, which holds for any symmetric blur, not the model's alone.

#include "blurred_corner.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <optional>

namespace calibcore {

// Which pixels around the tip the corner model describes, in px across the
// corner's edges: inside the tag, the data cells begin `border` in from both
// edges; outside, the neighbouring tags (or a crossing square's far edges)
// begin `gap` out from either. The slices past a lone tip keep within
// `sliceGap`: their bright level, halfway to the tip facing it, lies as far
// along the bisector as the corners of the tags beside it, and the smallest
// plausible gap keeps it short of their blur.
struct TipSurroundings {
    double borderA = 0.0, borderB = 0.0; // across the edge along armA, armB
    double gapA = 0.0, gapB = 0.0;
    double sliceGapA = 0.0, sliceGapB = 0.0;
};

// gray: 8-bit single channel. start: the corner from its edge lines, with the
// edges' directions and the blur (sigma, px) they showed. The tip, or none
// where too few pixels are clear of the tag's cells and neighbours, the fit
// does not settle, or it lands further from the start than the edge lines'
// errors could have put it (a pixel; more along the bisector of a sharp tip
// and across that of a flat one).
std::optional<Eigen::Vector2d> fitCornerTip(const cv::Mat &gray, const BlurredCorner &start,
                                            const TipSurroundings &around);

} // namespace calibcore

#endif
