// Which key frames stay in the map, how a key frame is tracked against its
// local map, and how one is removed without breaking the odometry chain.

#include "slam/pipeline/sync_slam_impl.h"

#include <cmath>

namespace slam {

// Weighs a key frame's worth to the map, tests its fit and takes it out. keyFrameDecision checks
// the reasons to keep one first, so a loop closure, for instance, outranks redundancy, and only
// then compares poses. For a key frame that goes, removeKeyFrameMergingLinks joins the odometry
// links on either side where both exist.
bool SyncSlamImpl::keyFrameDecision(const KeyFrame &keyFrame) {
    if (!map->loopClosures(keyFrame.id).empty()) return true;
    const bool localised = settings.useLandmarks ? landmarkLocalizer->isAligned() : tracking;
    if (!localised && map->keyFrameLandmarkObservations(keyFrame.id).size() > 0) return true;
    if (map->keyFramePrior(keyFrame.id, KeyFramePrior::ABSOLUTE_POSE) && keyFrame.previous &&
        !map->keyFramePrior(keyFrame.previous->id, KeyFramePrior::ABSOLUTE_POSE)) {
        return true;
    }
    if (!settings.cullRedundantKeyFrames) return true;

    constexpr double pi = 3.141592653589793;
    const float minCosine = static_cast<float>(std::cos(settings.keyFrameRedundancyAngleDegrees * pi / 180.0));
    const Eigen::Vector3d axis = keyFrame.pose.rotation().matrix().col(2);
    for (const KeyFrame &other : map->keyFrames()) {
        // Needs the key frames in ascending id order. Only older ones are compared, so of two
        // near-identical key frames the newer is refused.
        if (other.id >= keyFrame.id) break;
        const double cosine = other.pose.rotation().matrix().col(2).dot(axis);
        const double distance = (other.pose.translation() - keyFrame.pose.translation()).norm();
        // Both limits must be met: at an angle limit of 60 degrees, an axis turned by 90 (cosine 0
        // against 0.5) keeps even a close neighbour.
        if (cosine >= minCosine && distance < settings.keyFrameRedundancyDistance) return false;
    }
    return true;
}

bool SyncSlamImpl::localMapTracking(KeyFrame &keyFrame, bool relocalising) {
    if (!poseOptimizer->optimize(*map, keyFrame, false)) return false;
    std::uint32_t count = 0;
    for (Observation &observation : map->keyFrameObservations(keyFrame.id)) {
        const int id = observation.mapPointId;
        // A point seen from this key frame alone cannot confirm its pose, so it is not counted.
        // Its depth position, where there is one, is computed from the pose as it stands after the
        // optimisation above.
        if (map->mapPointObservationCount(id) == 1) {
            double position[3];
            if (observation.worldPointFromDepth(keyFrame.pose, *map, position)) {
                map->mapPoint(id).position = Eigen::Vector3d(position[0], position[1], position[2]);
            }
        } else if (map->hasDescriptorObservations(id)) {
            ++count;
        }
    }
    return count >= (relocalising ? settings.relocalizationMinMapPoints : settings.trackingMinMapPoints);
}

void SyncSlamImpl::removeKeyFrameMergingLinks(int nextKeyFrameId, const KeyFrame &keyFrame) {
    const int id = keyFrame.id;
    // The oldest key frame has no previous one to link to, so it is removed without a merge.
    if (keyFrame.previous && map->hasOdometryLink(keyFrame.previous->id, id) &&
        map->hasOdometryLink(id, nextKeyFrameId)) {
        mergeOdometryLinksAndRemoveKeyFrame(keyFrame.previous->id, id, nextKeyFrameId, *map);
    } else {
        map->removeKeyFrame(id, false);
    }
}

} // namespace slam
