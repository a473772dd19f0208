#ifndef ORVANTA_TRACKER_FLOW_FLOW_REFINEMENT_H
#define ORVANTA_TRACKER_FLOW_FLOW_REFINEMENT_H

// Damped Gauss-Newton steps of Lucas-Kanade at full resolution, in floating
// point and without a stop test, taken after the pyramidal search. The search
// stops once a step is small and interpolates in fixed point, so where it
// ends jumps with the smallest change of where it starts (a start 1e-6 px
// off can end 0.01 px off). These steps are a smooth function of their start
// that contracts it: a few of them leave the end point independent of the
// start to far below the flow's noise. Along an edge, where the window hardly
// pins the point down, the damping keeps them from sliding it.

#include "tracker/records/feature.h"

#include <opencv2/core.hpp>

namespace tracker {

// `fromImage` (8-bit) and `fromDerivatives` (16-bit x and y Scharr
// derivatives, two channels) are level 0 of the pyramid tracked from,
// `toImage` level 0 of the one tracked into; `window` is the flow's window
// side. Moves `to` by `steps` steps, the image's edge pixels repeated where the
// window reaches over the border; false, leaving `to` as it was, when the
// window has no texture or a point lies outside its image (then, or on the way).
// `eigenRatio`, when given, gets the smaller over the larger eigenvalue of the
// window's gradient matrix (0 to 1; 1 when the window was not built): how well
// the window pins the point down in its worst direction relative to its best.
// Along an edge it is near 0, and the end point slides with the start.
bool refineFlow(const cv::Mat &fromImage, const cv::Mat &fromDerivatives, const cv::Mat &toImage,
                const Feature::Point &from, Feature::Point &to, int window, int steps, double *eigenRatio = nullptr);

} // namespace tracker

#endif
