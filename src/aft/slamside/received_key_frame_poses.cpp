// Telling SLAM's own key-frame adjustments from the window's estimates.

#include "aft/slamside/received_key_frame_poses.h"

#include "aft/exchange/vio_to_slam_message.h"
#include "slam/map/map.h"
#include "slam/map/map_transforms.h"

namespace aft {

void ReceivedKeyFramePoses::recordNew(const slam::Map &message, const slam::Map &slamMap) {
    // Culling removes SLAM key frames; dropping their records now and then
    // keeps the table near the map's size.
    if (received.size() > 2 * slamMap.keyFrameCount() + 64) {
        // The sweep walks the whole table, so it waits until the table has outgrown the map: with
        // 100 key frames it runs once more than 264 records are held.
        absl::erase_if(received, [&](const auto &entry) { return !slamMap.findKeyFrame(entry.first, false); });
    }
    for (const slam::KeyFrame &keyFrame : message.keyFrames()) {
        // Must run before the merge, while a missing id still marks a key frame as new. Known key
        // frames keep their old record here.
        if (!slamMap.findKeyFrame(keyFrame.id, false)) received[keyFrame.id] = keyFrame.pose;
    }
}

// The older estimates are applied after the message's map, so they win if an id appears in both.
void ReceivedKeyFramePoses::takeWindowEstimates(const VioToSlamMessage &message, slam::Map &slamMap) {
    const auto take = [&](int id, const util::SE3d &pose, const slam::SpeedAndBias *speedAndBias) {
        slam::KeyFrame *keyFrame = slamMap.findKeyFrame(id, false);
        if (!keyFrame) return;
        keyFrame->pose = pose;
        // Speed and bias are replaced only where both sides have them; no block is added to the
        // SLAM map.
        if (speedAndBias && slamMap.hasSpeedAndBias(id)) slamMap.speedAndBias(id) = *speedAndBias;
        // Records exactly the pose just written, which the exact comparison in adjustedBySlam
        // depends on.
        received[id] = pose;
    };
    if (message.map) {
        const slam::Map &window = *message.map;
        for (const slam::KeyFrame &keyFrame : window.keyFrames()) {
            take(keyFrame.id, keyFrame.pose,
                 window.hasSpeedAndBias(keyFrame.id) ? &window.speedAndBias(keyFrame.id) : nullptr);
        }
    }
    for (const WindowKeyFrameEstimate &estimate : message.olderEstimates) {
        take(estimate.id, estimate.pose, estimate.hasSpeedAndBias ? &estimate.speedAndBias : nullptr);
    }
}

// The map's key frames have to be moved by the same arithmetic, since a difference in the last bit
// would count as an adjustment.
void ReceivedKeyFramePoses::moveAll(const util::SE3d &transform) {
    for (auto &entry : received) entry.second = slam::transformedPose(transform, entry.second);
}

// A key frame missing from the map or from the table counts as adjusted. Quaternions are compared
// by coefficient, so a mere sign flip counts as well.
bool ReceivedKeyFramePoses::adjustedBySlam(const slam::Map &slamMap, int keyFrameId) const {
    const slam::KeyFrame *keyFrame = slamMap.findKeyFrame(keyFrameId, false);
    const auto entry = received.find(keyFrameId);
    if (!keyFrame || entry == received.end()) return true;
    const util::SE3d &pose = keyFrame->pose;
    // Exact: an untouched copy holds the very values the merge wrote.
    return pose.translation() != entry->second.translation() ||
           pose.rotation().coeffs() != entry->second.rotation().coeffs();
}

} // namespace aft
