/*
 * Turns one key point with a known 3D position into a map point. createMapPoint places the point
 * in map coordinates, then stores one record per descriptor, built by viewingDirection and
 * descriptorRecord, and last adds the key frame's observation. The point must be in the map before
 * its descriptors and observation refer to it.
 */
#include "slam/mapping/create_map_point.h"

#include "slam/map/map.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

#include <cmath>

namespace slam {

DescriptorObservationBase descriptorRecord(const Eigen::Vector3f &direction, float orbScaleFactor, int octave,
                                           double distance, float focalLength) {
    DescriptorObservationBase record;
    const double scale = std::pow(double(orbScaleFactor), double(octave));
    // With scale factor 1.2, octave 2, distance 10 and focal length 500 the last value is ln(1.44
    // x 10 / 500), about -3.55.
    record.values = {direction.x(), direction.y(), direction.z(), 0.0f,
                     float(std::log(scale * distance / double(focalLength)))};
    return record;
}

Eigen::Vector3f viewingDirection(const Eigen::Vector3d &from, const Eigen::Vector3d &to) {
    // Subtracted in double before the cast, so that nearby points far from the origin keep their
    // difference.
    Eigen::Vector3f direction = (to - from).cast<float>();
    const float length = direction.norm();
    if (length > 0.0f) direction /= length;
    return direction;
}

Observation &createMapPoint(Map &map, unsigned &nextMapPointId, float orbScaleFactor, const KeyFrame &keyFrame,
                            const util::SE3d &cameraPose, const Eigen::Vector3d &pointInCamera,
                            const KeyPointsWithDescriptors &keyPoints, std::size_t keyPointIndex, float focalLength) {
    const int id = int(nextMapPointId++);
    MapPoint &point = map.addMapPoint(id);
    const util::SE3d cameraToWorld = keyFrame.pose * cameraPose.inverse();
    point.position = cameraToWorld * pointInCamera;

    // Direction and distance belong to the point, so its descriptors share them; only the octave
    // differs between records.
    const Eigen::Vector3f direction = viewingDirection(cameraToWorld.translation(), point.position);
    const double distance = pointInCamera.norm();
    const DescriptorRange descriptors = keyPoints.descriptorRange(keyPointIndex);
    for (DescriptorRange::Position p = descriptors.begin; p != descriptors.end; ++p) {
        const DescriptorRange::View view = DescriptorRange::resolve(p);
        map.addDescriptorObservation(id,
                                     descriptorRecord(direction, orbScaleFactor, view.octave, distance, focalLength),
                                     view.bytes, view.descriptorLength);
    }
    return map.addObservation(keyFrame.id, id);
}

} // namespace slam
