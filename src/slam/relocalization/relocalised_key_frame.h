#ifndef ORVANTA_SLAM_RELOCALIZATION_RELOCALISED_KEY_FRAME_H
#define ORVANTA_SLAM_RELOCALIZATION_RELOCALISED_KEY_FRAME_H

// Places a key frame where a relocalisation found it in the map. Its
// odometry pose follows, so that the odometry prior of the key frame does
// not pull it back into the frame the session was lost in, and the points
// only this key frame sees move along with it; points older key frames see
// keep their place.

#include "util/math/se3.h"

namespace slam {

class Map;
struct KeyFrame;

void placeRelocalisedKeyFrame(Map &map, KeyFrame &keyFrame, const util::SE3d &pose);

} // namespace slam

#endif
