// Merging a message's slice of the VIO window into the SLAM map.

#include "aft/slamside/slam_map_merge.h"

#include "slam/map/map.h"

namespace aft {
namespace {

void mergeKeyFrame(const slam::Map &message, const slam::KeyFrame &original, slam::Map &slamMap) {
    const int id = original.id;
    slam::KeyFrame &copy = slamMap.addKeyFrame(id);
    copy = original;
    // The assignment above also copied a pointer into the message's map, which must not remain in
    // the SLAM map.
    copy.previous = nullptr;
    if (original.previous) {
        const int previousId = original.previous->id;
        // The previous key frame may be gone from the SLAM map; the new one then starts a chain of
        // its own, and the message's odometry link is left out.
        copy.previous = slamMap.findKeyFrame(previousId, false);
        if (copy.previous && message.hasOdometryLink(previousId, id)) {
            slamMap.addOdometryLink(previousId, id) = message.odometryLink(previousId, id);
        }
    }
    if (message.hasSpeedAndBias(id)) slamMap.addSpeedAndBias(id) = message.speedAndBias(id);
    for (const slam::KeyFramePrior &prior : message.keyFramePriors(id)) slamMap.addKeyFramePrior(id) = prior;
    for (const slam::Observation &observation : message.keyFrameObservations(id)) {
        // An observation is taken over only if its map point exists in the SLAM map.
        if (!slamMap.hasMapPoint(observation.mapPointId)) continue;
        slamMap.addObservation(id, observation.mapPointId) = observation;
    }
}

} // namespace

void mergeIntoSlamMap(const slam::Map &message, slam::Map &slamMap) {
    for (const slam::Camera &camera : message.cameras()) {
        if (!slamMap.hasCamera(camera.id)) slamMap.addCamera(camera.id) = camera;
    }
    // Points go in before key frames, because mergeKeyFrame skips observations whose point is not
    // there yet. A point SLAM already holds keeps its own position and descriptors.
    for (const slam::MapPoint &point : message.mapPoints()) {
        if (slamMap.hasMapPoint(point.id)) continue;
        slamMap.addMapPoint(point.id) = point;
        if (message.hasDescriptorObservations(point.id)) message.copyDescriptorObservations(point.id, slamMap);
    }
    // Ascending ids: a key frame's previous one is merged before it.
    for (const slam::KeyFrame &keyFrame : message.keyFrames()) {
        // Key frames SLAM already holds are left alone, including their links and observations.
        if (!slamMap.findKeyFrame(keyFrame.id, false)) mergeKeyFrame(message, keyFrame, slamMap);
    }
}

} // namespace aft
