#ifndef ORVANTA_SLAM_MAPPING_CREATE_MAP_POINT_H
#define ORVANTA_SLAM_MAPPING_CREATE_MAP_POINT_H

#include "slam/records/map_records.h"
#include "tracker/descriptors/descriptor_store.h"
#include "util/math/se3.h"

#include <Eigen/Core>

#include <cstddef>

namespace slam {

class Map;
class KeyPointsWithDescriptors;

// Adds a map point made of one key point of a camera of `keyFrame`: it takes
// the next id (and advances the counter), sits at `pointInCamera` (camera
// coordinates, cameraPose mapping key-frame into camera coordinates) and
// keeps every descriptor of the key point with its viewing direction (unit,
// camera centre to point, map coordinates) and log-scale
// ln(orbScaleFactor^octave x distance / focalLength). Returns the key
// frame's new observation of the point, for the caller to fill. The key frame
// may be the map's pending one.
// The key-point record a map point keeps with each descriptor: viewing
// direction (unit, from the camera centre, map coordinates; zero when the
// point is at the centre), scale 0 and log-scale
// ln(orbScaleFactor^octave x distance / focalLength).
DescriptorObservationBase descriptorRecord(const Eigen::Vector3f &direction, float orbScaleFactor, int octave,
                                           double distance, float focalLength);
// The unit vector from `from` to `to` in single precision; zero when they meet.
Eigen::Vector3f viewingDirection(const Eigen::Vector3d &from, const Eigen::Vector3d &to);

Observation &createMapPoint(Map &map, unsigned &nextMapPointId, float orbScaleFactor, const KeyFrame &keyFrame,
                            const util::SE3d &cameraPose, const Eigen::Vector3d &pointInCamera,
                            const KeyPointsWithDescriptors &keyPoints, std::size_t keyPointIndex, float focalLength);

} // namespace slam

#endif
