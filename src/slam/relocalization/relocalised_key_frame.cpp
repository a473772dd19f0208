#include "slam/relocalization/relocalised_key_frame.h"

#include "slam/map/map.h"

namespace slam {

void placeRelocalisedKeyFrame(Map &map, KeyFrame &keyFrame, const util::SE3d &pose) {
    keyFrame.pose = pose;
    keyFrame.odometryPose = pose;
    // The odometry pose now holds the relocalised pose, so its prior marks
    // the key frame as placed by relocalisation.
    if (!map.keyFramePrior(keyFrame.id, KeyFramePrior::ODOMETRY_POSE))
        map.addKeyFramePrior(keyFrame.id).kind = KeyFramePrior::ODOMETRY_POSE;
    for (Observation &observation : map.keyFrameObservations(keyFrame.id)) {
        if (map.mapPointObservationCount(observation.mapPointId) > 1) continue;
        double position[3];
        if (!observation.worldPointFromDepth(keyFrame.pose, map, position)) continue;
        map.mapPoint(observation.mapPointId).position = Eigen::Vector3d(position[0], position[1], position[2]);
    }
}

} // namespace slam
