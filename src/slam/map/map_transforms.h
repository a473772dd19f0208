#ifndef ORVANTA_SLAM_MAP_MAP_TRANSFORMS_H
#define ORVANTA_SLAM_MAP_MAP_TRANSFORMS_H

// Rigid moves of a whole map. Only what optimisation estimates moves: key
// frames' map poses, their velocities and map points. Odometry poses, priors,
// links, loop-closure transforms and landmarks keep their values.

#include "util/math/se3.h"

namespace slam {

class Map;

// Every key frame's map pose becomes transform * pose (ascending id), its
// velocity (when it has a speed-and-bias block) is rotated, and every map
// point p becomes transform * p.
void transformMap(Map &map, const util::SE3d &transform);

// One map pose as transformMap moves it, bit for bit.
util::SE3d transformedPose(const util::SE3d &transform, const util::SE3d &pose);

// Rotates the map so that its key frames' map orientations agree with their
// odometry orientations: with useNewestKeyFrame the newest key frame's
// orientations decide exactly; otherwise the gravity directions of all key
// frames (a correction of roll and pitch only). The rotation is applied only
// when it turns by at least thresholdDegrees, and never when a pose it reads
// is not finite. True when the map was rotated.
bool realignMap(Map &map, bool useNewestKeyFrame, double thresholdDegrees);

} // namespace slam

#endif
