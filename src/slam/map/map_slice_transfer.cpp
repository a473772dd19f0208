// Copies between a map and the scratch map that optimises one slice of it.

#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/map/set_reuse.h"

#include <algorithm>
#include <cmath>

namespace slam {
namespace {

// Adds the slice's records to target in entry order, with nothing that joins them yet. Kinds other
// than key frame, map point and camera are passed over.
void copySlicedRecords(const MapSlice &slice, const Map &source, Map &target) {
    for (const VariableId &entry : slice.entries) {
        switch (entry.kind) {
        case VariableId::KEY_FRAME: {
            KeyFrame &keyFrame = target.addKeyFrame(entry.id);
            keyFrame = source.keyFrame(entry.id, true);
            // The copy must not point into the source map. copyKeyFrameRelations looks the
            // predecessor up by id once all key frames are in target.
            keyFrame.previous = nullptr;
            break;
        }
        case VariableId::MAP_POINT:
            target.addMapPoint(entry.id) = source.mapPoint(entry.id);
            if (source.hasDescriptorObservations(entry.id)) source.copyDescriptorObservations(entry.id, target);
            break;
        case VariableId::CAMERA: target.addCamera(entry.id) = source.camera(entry.id); break;
        default: break;
        }
    }
}

// What joins the copied key frames: links, observations, landmark
// observations, loop closures and the key frame's own side records.
void copyKeyFrameRelations(const MapSlice &slice, const Map &source, Map &target, KeyFrame &copy) {
    const int id = copy.id;
    const KeyFrame &original = source.keyFrame(id, true);
    if (original.previous) {
        const int previousId = original.previous->id;
        // Null when the predecessor is outside the slice; the chain then ends here and no odometry
        // link is copied.
        copy.previous = target.findKeyFrame(previousId, false);
        if (copy.previous && source.hasOdometryLink(previousId, id))
            target.addOdometryLink(previousId, id) = source.odometryLink(previousId, id);
    }
    const bool fixedKeyFrame = slice.fixed.contains({VariableId::KEY_FRAME, id});
    for (int mapPointId : source.observedMapPointIds(id)) {
        if (!target.hasMapPoint(mapPointId)) continue;
        // With both ends fixed the observation has no free variable to constrain, so it is left
        // out.
        if (fixedKeyFrame && slice.fixed.contains({VariableId::MAP_POINT, mapPointId})) continue;
        target.addObservation(id, mapPointId) = source.observation(id, mapPointId);
    }
    if (!fixedKeyFrame) {
        for (const LandmarkObservation &observation : source.keyFrameLandmarkObservations(id)) {
            // Landmarks are not copied with the slice's entries: the first free key frame that
            // sees one brings it in, and later ones reuse it.
            if (!target.hasLandmark(observation.landmarkId))
                target.addLandmark(observation.landmarkId) = source.landmark(observation.landmarkId);
            target.addLandmarkObservation(id, observation.landmarkId, observation.cameraIndex) = observation;
        }
    }
    for (const LoopClosureLink &link : source.loopClosures(id)) {
        if (!target.findKeyFrame(link.toKeyFrameId, false)) continue;
        if (fixedKeyFrame && slice.fixed.contains({VariableId::KEY_FRAME, link.toKeyFrameId})) continue;
        target.addLoopClosure(id, link.toKeyFrameId) = link;
    }
    for (const KeyFramePrior &prior : source.keyFramePriors(id)) target.addKeyFramePrior(id) = prior;
    if (source.hasFrameKeyPoints(id)) target.addFrameKeyPoints(id) = source.frameKeyPoints(id);
    if (source.hasRollingShutterMotion(id)) target.addRollingShutterMotion(id) = source.rollingShutterMotion(id);
    if (source.hasSpeedAndBias(id)) target.addSpeedAndBias(id) = source.speedAndBias(id);
}

// Rotation angle of a transform in degrees. Rounding can put the cosine of
// an unmoved key frame's angle a little above 1, where acos is NaN and every
// comparison false; clamped, the angle is 0.
double rotationAngleDegrees(const util::SE3d &transform) {
    // The trace of a rotation by angle a is 1 + 2 cos a, so a trace of 1 gives cosine 0 and 90
    // degrees.
    const double cosine = (transform.rotationMatrix().trace() - 1.0) / 2.0;
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI;
}

} // namespace

void MapSlice::copyInto(const Map &source, Map &target) const {
    target.clear();
    copySlicedRecords(*this, source, target);
    // A second pass, because a link or observation is copied only if its other end is already in
    // target.
    for (KeyFrame &copy : target.keyFrames()) copyKeyFrameRelations(*this, source, target, copy);
}

// Writes an optimised slice, held in args.source, back into args.target: map point positions, key
// frame poses and loop closures. Points outside the slice that a slice key frame observes can be
// carried along with it. handledMapPoints holds the ids already dealt with, fixed points included,
// so a point seen by several key frames moves at most once.
void MapSlice::copyOptimizedValues(CopyOptimizedValuesArgs &args) const {
    const Map &source = *args.source;
    Map &target = *args.target;
    emptyKeepingStorage(args.handledMapPoints);
    for (const VariableId &entry : entries) {
        if (entry.kind != VariableId::MAP_POINT) continue;
        args.handledMapPoints.insert(entry.id);
        if (!fixed.contains(entry)) target.mapPoint(entry.id).position = source.mapPoint(entry.id).position;
    }
    args.movedMapPointCount = 0;
    args.movedKeyFrameCount = 0;

    const double squaredTranslationThreshold = double(args.translationThreshold) * args.translationThreshold;
    const bool thresholds = squaredTranslationThreshold > 0 || args.rotationThresholdDegrees > 0;
    for (const VariableId &entry : entries) {
        if (entry.kind != VariableId::KEY_FRAME) continue;
        const KeyFrame &optimised = source.keyFrame(entry.id, true);
        KeyFrame &updated = target.keyFrame(entry.id, true);
        const bool fixedKeyFrame = fixed.contains(entry);

        bool movePoints = true;
        if (thresholds) {
            if (fixedKeyFrame) {
                // Under thresholds a fixed key frame does not claim its points, so a later free
                // key frame may still move them.
                movePoints = false;
            } else {
                const util::SE3d delta = updated.pose.inverse() * optimised.pose;
                // Points stay only when both parts of the motion are under their limits. With
                // limits of 0.1 and 1 degree, a shift of 0.05 with a turn of 2 degrees moves them.
                movePoints = !(delta.translation().squaredNorm() < squaredTranslationThreshold &&
                               rotationAngleDegrees(delta) < args.rotationThresholdDegrees);
            }
        }
        if (movePoints) {
            // Keeps a point's place relative to the key frame: a pose shifted from x = 2 to 2.5
            // without turning takes a point from x = 10 to 10.5.
            const util::SE3d correction = optimised.pose * updated.pose.inverse();
            if (!fixedKeyFrame) ++args.movedKeyFrameCount;
            for (const Observation &observation : target.keyFrameObservations(entry.id)) {
                const int mapPointId = observation.mapPointId;
                // The insert must come before the test for a fixed key frame: without thresholds,
                // a fixed key frame claims its points this way and later key frames leave them in
                // place.
                if (!args.handledMapPoints.insert(mapPointId).second || fixedKeyFrame) continue;
                Eigen::Vector3d &position = target.mapPoint(mapPointId).position;
                if (args.rigidPointMotion)
                    position = correction * position;
                else
                    observation.worldPointFromDepth(optimised.pose, source, position.data());
                ++args.movedMapPointCount;
            }
        }
        for (const LoopClosureLink &link : source.loopClosures(entry.id)) {
            // An existing link takes over only the score; a new one is copied whole.
            if (target.hasLoopClosure(entry.id, link.toKeyFrameId))
                target.loopClosure(entry.id, link.toKeyFrameId).score = std::clamp(link.score, 0.0, 1.0);
            else
                target.addLoopClosure(entry.id, link.toKeyFrameId) = link;
        }
        // Set even when the thresholds held the points back, and last, because delta and
        // correction need the old pose.
        updated.pose = optimised.pose;
    }
}

} // namespace slam
