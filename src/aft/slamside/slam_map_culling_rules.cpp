// Segment ends and merge candidates of the SLAM map culling.

#include "aft/slamside/slam_map_culling_rules.h"

#include "slam/map/map.h"

#include <Eigen/Core>

#include <cmath>

namespace aft {
namespace {

constexpr std::int32_t ABSOLUTE_POSE_PRIOR_KIND = 1;

bool hasAbsolutePosePrior(const slam::Map &map, int keyFrameId) {
    for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrameId)) {
        if (prior.kind == ABSOLUTE_POSE_PRIOR_KIND) return true;
    }
    return false;
}

// Positions are rounded to float before the subtraction, so the path lengths and the choice
// between close scores depend on that rounding.
float distanceInSinglePrecision(const slam::KeyFrame &a, const slam::KeyFrame &b) {
    const Eigen::Vector3f difference = a.pose.translation().cast<float>() - b.pose.translation().cast<float>();
    return difference.norm();
}

} // namespace

int nextSegmentEnd(const slam::Map &map, int anchorId, bool firstSegment, const SegmentEndRule &rule) {
    if (map.keyFrameCount() == 0) return -1;
    const slam::KeyFrame *anchor = map.findKeyFrame(anchorId, false);
    if (!anchor) return -1;
    const std::int64_t newestFrame = map.keyFramesReversed().begin()->frameNumber;
    // Widened to 64 bits before the addition so that it cannot overflow. With the anchor at frame
    // 100 and a spacing of 4, the end must be at frame 104 or later, or 103 for the first segment.
    const std::int64_t lowest = static_cast<std::int64_t>(anchor->frameNumber) + rule.spacing - (firstSegment ? 1 : 0);

    if (rule.preferAbsolutePriors) {
        int oldestWithPrior = -1;
        for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (keyFrame.frameNumber < lowest) break;
            // The walk runs from newest to oldest and overwrites, so the last hit is the oldest.
            // The lag is not applied to these key frames.
            if (hasAbsolutePosePrior(map, keyFrame.id)) oldestWithPrior = keyFrame.id;
        }
        if (oldestWithPrior >= 0) return oldestWithPrior;
    }
    for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
        if (keyFrame.frameNumber < lowest) break;
        // Takes the newest key frame that is old enough: with the newest at frame 120 and a lag of
        // 8, the first one at frame 112 or below.
        if (keyFrame.frameNumber <= newestFrame - rule.lag) return keyFrame.id;
    }
    return -1;
}

MergeCandidate selectKeyFrameToMerge(const slam::Map &map, int protectedNewest, const VariableIdSet *shared) {
    MergeCandidate best;
    float bestScore = 0.0f;
    const slam::KeyFrame *newer = nullptr;
    int position = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
        const bool isShared = shared && shared->contains({slam::VariableId::KEY_FRAME, keyFrame.id});
        // A candidate needs a neighbour on both sides, so the newest key frame and one without a
        // previous are ruled out.
        if (position >= protectedNewest && newer && keyFrame.previous && !isShared) {
            const float pathLength =
                distanceInSinglePrecision(keyFrame, *keyFrame.previous) + distanceInSinglePrecision(*newer, keyFrame);
            // The divisor grows with age, so older key frames go more readily: a 1 m path scores
            // 0.5 at position 2 and 0.25 at position 14.
            const float score = pathLength / std::sqrt(static_cast<float>(position + 2));
            // Newer key frames come first: an equal score keeps the newer one.
            if (best.keyFrameId < 0 || score < bestScore) {
                best = {keyFrame.id, newer->id, pathLength};
                bestScore = score;
            }
        }
        // Updated for protected and shared key frames too, since they can still be the newer
        // neighbour of a candidate.
        newer = &keyFrame;
        ++position;
    }
    return best;
}

} // namespace aft
