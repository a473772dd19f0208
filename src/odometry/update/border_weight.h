#ifndef ORVANTA_ODOMETRY_UPDATE_BORDER_WEIGHT_H
#define ORVANTA_ODOMETRY_UPDATE_BORDER_WEIGHT_H

// How much an observation by the image border counts. Optical flow drops a
// point the moment it crosses the border, a yes-or-no on a pixel position:
// two runs whose points differ by a hundredth of a pixel can keep or lose
// one observation there, and the filter then takes a whole observation's
// information in one run and none in the other. Weighing the observations
// down towards the border makes what is kept or lost there worth little.

#include <Eigen/Core>

namespace odometry {

// 1 at `margin` pixels or more inside the image [0, width) x [0, height),
// falling smoothly (a smoothstep of the distance over the margin) to 0 at
// its border and beyond; 1 for a margin of 0 or below.
double borderWeight(const Eigen::Vector2d &pixel, int width, int height, double margin);

} // namespace odometry

#endif
