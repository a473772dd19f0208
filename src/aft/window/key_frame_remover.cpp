// The choice of removal method, and the redundancy test both cullings share.

#include "aft/window/key_frame_remover.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "util/base/error.h"

#include <cmath>

namespace aft::mapCullingHelpers {
namespace {

// Decides how a key frame leaves the map and tells whether it is redundant. The removal methods
// are built once, as the parameters require, and each removal then goes through a fixed order of
// cases: newest, anchored, middle, oldest. The redundancy test is a separate read-only query on
// the map that does not consult the remover. The walks from the newest key frame expect ids to
// fall along the way, and -1 stands for no key frame.
template <class Method, class Builder>
Method buildMethod(const Builder &builder, const char *role, const odometry::Parameters &parameters) {
    if (!builder) util::throwError("The %s is not available in this build.", role);
    return builder(parameters);
}

class KeyFrameRemoverImpl final : public KeyFrameRemover {
public:
    KeyFrameRemoverImpl(bool marginalizersEnabled, const odometry::Parameters &parameters,
                        const RemovalMethodBuilders &builders) {
        const bool visualOnly = parameters.slam.slamWithoutImu;
        if (!visualOnly) {
            merge = buildMethod<RemovalMethod>(builders.buildFactorMerger, "factor merger", parameters);
        }
        // In the other cases both entries stay empty, which removeKeyFrame reads as a cue to fall
        // back. A required builder that is missing throws here, not at the first removal.
        if (marginalizersEnabled && !visualOnly) {
            marginalizeOldest =
                buildMethod<RemovalMethod>(builders.buildSimpleMarginalizer, "simple marginaliser", parameters);
            if (parameters.slam.fullMarginalization) {
                full =
                    buildMethod<FullMarginalization>(builders.buildFullMarginalizer, "full marginaliser", parameters);
            }
        }
    }

    bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int successorId, int anchorId) override {
        const int id = keyFrame.id;
        // No later key frame exists to carry the information on, so no merging or marginalising is
        // tried.
        if (successorId == -1) return removePlainly(map, id);
        // Tested before the middle and oldest cases because it covers both: with anchor 12, key
        // frames 9 and 12 go here and 13 falls through.
        if (full.marginalize && anchorId != -1 && id <= anchorId) {
            return full.marginalize(map, id, successorId, anchorId);
        }
        // A previous key frame makes this a middle one. In visual-only mode merge was never built,
        // so the removal is plain.
        if (keyFrame.previous) {
            return merge ? merge(map, id, successorId, anchorId) : removePlainly(map, id);
        }
        if (marginalizeOldest) return marginalizeOldest(map, id, successorId, anchorId);
        removePlainly(map, id);
        // The key frame after the removed one is now the oldest, and its odometry pose has to
        // restart from its map pose.
        reanchorFirstKeyFrame(map);
        return true;
    }

    void resetFromMap(slam::Map &map) override {
        if (full.resetFromMap) full.resetFromMap(map);
    }

private:
    static bool removePlainly(slam::Map &map, int id) {
        map.removeKeyFrame(id, false);
        return true;
    }

    RemovalMethod merge;
    RemovalMethod marginalizeOldest;
    FullMarginalization full;
};

bool hasAbsolutePosePrior(const slam::Map &map, int keyFrameId) {
    for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrameId)) {
        if (prior.kind == slam::KeyFramePrior::ABSOLUTE_POSE) return true;
    }
    return false;
}

// The body's z axis in the world.
Eigen::Vector3d verticalAxis(const Eigen::Quaterniond &q) { return q.toRotationMatrix().col(2); }

} // namespace

std::unique_ptr<KeyFrameRemover> KeyFrameRemover::build(bool marginalizersEnabled,
                                                        const odometry::Parameters &parameters,
                                                        const RemovalMethodBuilders &builders) {
    return std::make_unique<KeyFrameRemoverImpl>(marginalizersEnabled, parameters, builders);
}

bool isKeyFrameNeeded(const slam::Map &map, const slam::KeyFrame &keyFrame, float distance, float angleDegrees,
                      int minimumId) {
    if (!map.loopClosures(keyFrame.id).empty()) return true;
    // Only the first of a run with such priors is kept for it: if 5 has none while 6 and 7 do, 6
    // is needed and 7 goes on to the distance test.
    if (hasAbsolutePosePrior(map, keyFrame.id) && keyFrame.previous &&
        !hasAbsolutePosePrior(map, keyFrame.previous->id)) {
        return true;
    }
    // A larger cosine means a smaller angle, hence the >= below: 60 degrees gives 0.5.
    const float minimumCosine = static_cast<float>(std::cos(double(angleDegrees) * M_PI / 180.0));
    const float squaredDistance = distance * distance;
    const Eigen::Vector3d axis = verticalAxis(keyFrame.pose.rotation());
    for (const slam::KeyFrame &earlier : map.keyFramesReversed()) {
        // Skips the key frame itself and newer ones. The break after it is right only because ids
        // fall from newest to oldest.
        if (earlier.id >= keyFrame.id) continue;
        if (earlier.id < minimumId) break;
        // Both conditions must hold. A turn about the body's own z axis leaves that axis
        // unchanged, so it never makes a key frame needed.
        const bool alike = axis.dot(verticalAxis(earlier.pose.rotation())) >= minimumCosine &&
                           (keyFrame.pose.translation() - earlier.pose.translation()).squaredNorm() < squaredDistance;
        if (alike) return false;
    }
    return true;
}

void reanchorFirstKeyFrame(slam::Map &map) {
    if (map.keyFrameCount() == 0) return;
    slam::KeyFrame &oldest = *map.keyFrames().begin();
    oldest.odometryPose = oldest.pose;
}

} // namespace aft::mapCullingHelpers

namespace aft {

int keyFrameIdFromNewest(const slam::Map &map, int position) {
    if (position < 0) return -1;
    int at = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
        // With ids 9, 7 and 3 from the newest, position 0 gives 9, position 2 gives 3, and
        // position 3 runs out to -1.
        if (at++ == position) return keyFrame.id;
    }
    return -1;
}

} // namespace aft
