// The SLAM map culling: segments, feature stores, the redundancy pass, the
// count bound and the map points.

#include "aft/slamside/slam_map_culling.h"

#include "aft/marginalisation/vio_factor_recoverer.h"
#include "aft/slamside/slam_map_culling_rules.h"
#include "aft/slamside/slamside_settings.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include <vector>

namespace aft {
namespace {

namespace helpers = mapCullingHelpers;

// Keeps its progress between calls: `anchor` says where the next segment starts and
// `lastCheckedId` how far the redundancy pass has come. `slice`, `removal` and `inside` are
// working storage that is refilled at each use.
class SlamMapCullingImpl final : public SlamMapCulling {
public:
    SlamMapCullingImpl(const odometry::Parameters &parameters, const VariableIdSet *shared,
                       const helpers::RemovalMethodBuilders &removalMethods)
        : parameters(parameters), settings(SlamMapCullingSettings::fromParameters(parameters)), shared(shared),
          remover(helpers::KeyFrameRemover::build(false, this->parameters, removalMethods)),
          recoverer(helpers::VioFactorRecoverer::build(this->parameters)), sliceBuilder(slam::MapSlice::builder()) {}

    // Condensing comes first, so the later passes see the shortened chain. A failure ends the call
    // at once and skips the remaining steps, while segments already condensed stay condensed.
    bool cull(slam::Map &map) override {
        bool failed = false;
        // Each successful round moves the anchor to a newer key frame, so the loop ends when no
        // segment end qualifies or a recovery fails.
        while (condenseSegment(map, failed)) {
        }
        if (failed) return false;
        dropOlderFeatureStores(map);
        if (settings.redundancyPass && !removeRedundantKeyFrames(map)) return false;
        bool oldestRemoved = false;
        if (!boundKeyFrameCount(map, oldestRemoved)) return false;
        // Dropping the oldest key frames gives the map a new first one. This runs once, after the
        // last removal.
        if (oldestRemoved) helpers::reanchorFirstKeyFrame(map);
        return true;
    }

    void cullMapPoints(slam::Map &map, bool loopFound) override {
        if (map.keyFrameCount() == 0) return;
        // With a minimum of 2, this drops the newest key frame's points that have a single
        // observer.
        if (loopFound) {
            removeWeakMapPoints(map, map.keyFramesReversed().begin()->id, 2);
        }
        // Looks at a single key frame, far enough back that segments have had time to end. With a
        // lag of 8 and a spacing of 4 that is position 12 from the newest; a negative id means
        // there is none yet.
        const int aged = keyFrameIdFromNewest(map, settings.segmentLag + settings.segmentSpacing);
        if (aged >= 0) removeWeakMapPoints(map, aged, settings.agedMinObservations);
    }

    void publishDebug(slam::DebugPublisher &publisher) override { recoverer->publishDebug(publisher); }

    int segmentAnchor() const override { return anchor; }

private:
    bool isShared(int keyFrameId) const {
        return shared && shared->contains({slam::VariableId::KEY_FRAME, keyFrameId});
    }

    // Replaces the chain between the anchor and the next segment end by one
    // VIO factor. True when it changed the anchor; `failed` on a failed
    // recovery, which leaves the segment in place.
    bool condenseSegment(slam::Map &map, bool &failed) {
        failed = false;
        if (!shared || map.keyFrameCount() == 0) return false;
        // Unset, or removed by the count bound: the oldest key frame starts
        // the next segment.
        if (anchor < 0 || !map.findKeyFrame(anchor, false)) anchor = map.keyFrames().begin()->id;

        const SegmentEndRule rule{settings.segmentSpacing, settings.segmentLag, settings.absolutePoseMode};
        const int end = nextSegmentEnd(map, anchor, firstSegment, rule);
        if (end < 0) return false;
        // The first segment's allowance is used up as soon as an end is found, even if the next
        // test then gives up.
        firstSegment = false;
        if (anchor >= end) return false;

        const slam::KeyFrame &anchorKeyFrame = map.keyFrame(anchor, false);
        if (anchorKeyFrame.previous) {
            const int minimumId = settings.redundancyPass ? anchorKeyFrame.previous->id : -1;
            // An anchor that is no longer needed is dropped by starting one key frame earlier.
            // With the chain 10, 14, 18 and anchor 14, the segment becomes 10 to 18: key frame 14
            // goes, and the factor from 10 to 14 is absorbed into the new one.
            if (!helpers::isKeyFrameNeeded(map, anchorKeyFrame, settings.redundancyMetres, settings.redundancyDegrees,
                                           minimumId)) {
                // The anchor lies inside the segment now and goes with it.
                anchor = anchorKeyFrame.previous->id;
            }
        }

        const slam::MapSlice::Builder::MapPointFilter everyPoint;
        slam::MapSlice::Builder &builder = *sliceBuilder;
        // The two ends are added before the key frames between them because the recoverer requires
        // them to be the slice's first free key frames.
        builder.reset(map).addFixedCameras().addKeyFrame(anchor).addKeyFrame(end);
        builder.addFilteredMapPointsOfKeyFrame(end, everyPoint).addFilteredMapPointsOfKeyFrame(anchor, everyPoint);
        slam::KeyFrame &endKeyFrame = map.keyFrame(end, false);
        // Nothing lies between the ends, so the existing link stays as it is and only the anchor
        // advances.
        if (endKeyFrame.previous && endKeyFrame.previous->id == anchor) {
            anchor = end;
            return true;
        }
        for (const slam::KeyFrame *k = endKeyFrame.previous; k && k->id > anchor; k = k->previous) {
            builder.addKeyFrame(k->id).addFilteredMapPointsOfKeyFrame(k->id, everyPoint);
        }
        builder.pruneMapPoints(2).build(slice);

        slam::VioFactorPayload payload;
        // Runs before any link or key frame is removed, because a failed recovery must leave the
        // chain intact. In visual-only mode there is no factor to recover and the inner key frames
        // are simply removed.
        if (!settings.visualOnly && !recoverer->recover(map, slice, anchor, end, payload, &endKeyFrame.odometryPose,
                                                        settings.optimizeBeforeRecovery)) {
            failed = true;
            return false;
        }

        const int oldAnchor = anchor;
        anchor = end;
        inside.clear();
        // Unlinks every pair from the end back to the old anchor, but collects only the inner key
        // frames. For the chain 10, 11, 12, 13 the links 12-13, 11-12 and 10-11 go, then key
        // frames 12 and 11, and a single link 10-13 takes their place.
        for (slam::KeyFrame *k = &endKeyFrame; k && k->id != oldAnchor && k->previous; k = k->previous) {
            if (!settings.visualOnly) map.removeOdometryLink(k->previous->id, k->id);
            if (k->id != end) inside.push_back(k->id);
        }
        for (int id : inside) map.removeKeyFrame(id, false);
        if (!settings.visualOnly) {
            slam::OdometryLink &link = map.addOdometryLink(oldAnchor, end);
            link.kind = slam::OdometryLink::VIO_FACTOR;
            link.vioFactor = payload;
        }
        return true;
    }

    // Only the newest key frame keeps its feature store.
    void dropOlderFeatureStores(slam::Map &map) {
        int position = 0;
        inside.clear();
        for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (position++ == 0) continue;
            // Earlier calls have already stripped the key frames further back, so the walk stops
            // at the first one without a store and costs only as much as there are new key frames.
            if (!map.hasFrameKeyPoints(keyFrame.id)) break;
            inside.push_back(keyFrame.id);
        }
        for (int id : inside) map.removeFrameKeyPoints(id);
    }

    // Checks the oldest key frame not checked yet behind the protected ones,
    // and goes on only while it removes.
    bool removeRedundantKeyFrames(slam::Map &map) {
        while (true) {
            const slam::KeyFrame *candidate = nullptr;
            int successor = -1;
            int position = 0;
            for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
                // The loop variable is the candidate's successor, hence the minus one: with three
                // protected key frames, positions 0 and 1 are skipped and position 2 is the first
                // whose previous key frame may be checked.
                if (position++ < settings.protectedNewest - 1) continue;
                const slam::KeyFrame *previous = keyFrame.previous;
                if (!previous || previous->id == lastCheckedId) return true;
                // Walks on towards older key frames until the candidate's own previous one is at
                // or before the last checked id. Comparing by order keeps this working when the
                // last checked key frame has itself been removed: after 1 is removed from 0, 1, 2,
                // 3, the next candidate is 2.
                if (previous->previous && previous->previous->id > lastCheckedId) continue;
                candidate = previous;
                successor = keyFrame.id;
                break;
            }
            // A shared candidate is not marked as checked, so the next call tries it again.
            if (!candidate || isShared(candidate->id)) return true;
            // Marked before the outcome is known, so a key frame found needed is not examined
            // again by later calls.
            lastCheckedId = candidate->id;
            // The oldest key frame has no older neighbour to be merged between, so it is passed
            // over and the pass resumes behind it next time.
            if (!candidate->previous) return true;
            if (helpers::isKeyFrameNeeded(map, *candidate, settings.redundancyMetres, settings.redundancyDegrees, 0)) {
                return true;
            }
            if (!remover->removeKeyFrame(map, *candidate, successor, -1)) return false;
        }
    }

    // One merge per call; failing that, oldest key frames go until the map
    // is within its bound or the oldest is shared.
    bool boundKeyFrameCount(slam::Map &map, bool &oldestRemoved) {
        // A bound of 0 means no bound. The candidate is selected anew in each round because
        // dropping the oldest key frame changes the chain.
        while (settings.maxKeyFrames != 0 && map.keyFrameCount() > static_cast<std::size_t>(settings.maxKeyFrames)) {
            const MergeCandidate merge = selectKeyFrameToMerge(map, settings.protectedNewest, shared);
            // The real path length is tested here, not the weighted score that selected the
            // candidate. The anchor is spared because the next segment starts from it.
            if (merge.keyFrameId >= 0 && merge.pathLength < settings.mergePathLengthMetres &&
                merge.keyFrameId != anchor) {
                // Returns even if the map is still over its bound: with a bound of 100 and 103 key
                // frames, one merge leaves 102 and later calls go on.
                return remover->removeKeyFrame(map, map.keyFrame(merge.keyFrameId, false), merge.newerId, -1);
            }
            const int oldest = map.keyFrames().begin()->id;
            if (isShared(oldest)) break;
            // This may remove the anchor; condenseSegment notices that and restarts from the
            // oldest key frame left.
            map.removeKeyFrame(oldest, false);
            oldestRemoved = true;
        }
        return true;
    }

    // Drops the key frame's map points that fewer than `minimumObservers`
    // key frames see and that carry descriptors.
    void removeWeakMapPoints(slam::Map &map, int keyFrameId, int minimumObservers) {
        removal.clear();
        for (int mapPointId : map.observedMapPointIds(keyFrameId)) {
            // The count is compared as a signed number, so a minimum of zero or less removes
            // nothing.
            if (static_cast<long long>(map.mapPointObservationCount(mapPointId)) < minimumObservers &&
                map.hasDescriptorObservations(mapPointId)) {
                // Ids are collected first and removed together, so the map does not change while
                // its observations are being walked.
                removal.insert(mapPointId);
            }
        }
        if (!removal.empty()) map.removeMapPoints(removal);
    }

    // Must stay declared before `remover` and `recoverer`, which are built from this copy rather
    // than from the constructor's argument.
    const odometry::Parameters parameters;
    const SlamMapCullingSettings settings;
    const VariableIdSet *const shared;
    std::unique_ptr<helpers::KeyFrameRemover> remover;
    std::unique_ptr<helpers::VioFactorRecoverer> recoverer;
    int anchor = -1;
    int lastCheckedId = -1;
    bool firstSegment = true;
    slam::MapSlice slice;
    std::unique_ptr<slam::MapSlice::Builder> sliceBuilder;
    slam::IdSet removal;
    // Key frames to remove once a walk over the map has ended.
    std::vector<int> inside;
};

} // namespace

std::unique_ptr<SlamMapCulling> SlamMapCulling::build(const odometry::Parameters &parameters,
                                                      const VariableIdSet *shared,
                                                      const mapCullingHelpers::RemovalMethodBuilders &removalMethods) {
    return std::make_unique<SlamMapCullingImpl>(parameters, shared, removalMethods);
}

} // namespace aft
