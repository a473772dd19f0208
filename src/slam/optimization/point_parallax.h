#ifndef ORVANTA_SLAM_OPTIMIZATION_POINT_PARALLAX_H
#define ORVANTA_SLAM_OPTIMIZATION_POINT_PARALLAX_H

// How well a map point's observers pin its depth: the widest angle at the
// point between the rays from two of their cameras.

#include <functional>

namespace slam {

class Map;

// Degrees; 0 when fewer than two cameras of the accepted observers see the
// point.
double widestParallaxDegrees(const Map &map, int mapPointId, const std::function<bool(int keyFrameId)> &accepted);

} // namespace slam

#endif
