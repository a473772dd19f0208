/*
 * Turns the current state of a SLAM map into calls on a debug publisher. Each flavour of
 * `publishDebugMap` picks a style, gathers the queries that flag key frames and map points, and
 * drives one `MapView` from `begin` to `end`. Key frames go through `publishKeyFrameView`, which
 * the single-key-frame functions also call directly, without opening or closing a view. The image
 * helpers stand apart from the map view and draw only when the channel is wanted.
 */
#include "slam/pipeline/debug_map_publishing.h"

#include "slam/mapping/key_frame_creator.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/pose_optimizer.h"
#include "tracker/frame/frame_set.h"
#include "util/timing/time_statistics.h"

#include <memory>

namespace slam {
namespace {

// What the two flavours do differently with one key frame.
struct KeyFrameStyle {
    // Right factor of every key-frame pose shown: identity, or the inverse
    // of camera 0's pose (the view then shows camera poses).
    util::SE3d poseCorrection;
    // The previous-key-frame edge only where the map holds that link.
    bool odometryEdgeNeedsLink = false;
    // Also the observations of landmarks the map no longer holds (shown at
    // the identity).
    bool everyLandmarkObservation = false;
    // Also the velocity and the gyroscope and accelerometer biases, for key frames whose block the
    // map holds.
    bool speedAndBias = false;
};

// The defaults: uncorrected poses, an odometry edge to each previous key frame, and only landmarks
// the map still holds.
KeyFrameStyle pipelineStyle() { return KeyFrameStyle{}; }

// Reads camera 0 without checking for it, so callers must first make sure that the map has that
// camera.
KeyFrameStyle slidingWindowStyle(const Map &map) {
    KeyFrameStyle style;
    style.poseCorrection = map.camera(0).pose.inverse();
    style.odometryEdgeNeedsLink = true;
    style.everyLandmarkObservation = true;
    style.speedAndBias = true;
    return style;
}

// The correction multiplies from the right, so it acts in the key frame's own frame and leaves the
// map's axes alone. For a key-frame pose T and a camera 0 pose C the result is T * C^-1.
Eigen::Matrix4d viewPose(const util::SE3d &pose, const KeyFrameStyle &style) {
    return (pose * style.poseCorrection).matrix();
}

// Compares addresses, not just ids: a key frame whose id is in the map but which is a different
// object counts as not stored.
bool isStored(const Map &map, const KeyFrame &keyFrame) { return map.findKeyFrame(keyFrame.id, false) == &keyFrame; }

bool hasPriorOfKind(const Map &map, int keyFrameId, int kind) {
    for (const KeyFramePrior &prior : map.keyFramePriors(keyFrameId)) {
        if (prior.kind == kind) return true;
    }
    return false;
}

// Publishes the node first and then what hangs on it: edges, point cloud, speed and biases, loop
// closures, priors and landmark observations. It works for a key frame that the map does not
// store, as `keyFrames` passes a pending one.
void publishKeyFrameView(DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame,
                         std::uint32_t flags, const KeyFrameStyle &style) {
    const Eigen::Matrix4d pose = viewPose(keyFrame.pose, style);
    publisher.addKeyFrame(keyFrame.id, keyFrame.time, pose, flags);
    if (const KeyFrame *previous = keyFrame.previous) {
        if (!style.odometryEdgeNeedsLink || map.hasOdometryLink(previous->id, keyFrame.id)) {
            publisher.addKeyFrameEdge(keyFrame.id, previous->id, DebugPublisher::ODOMETRY);
        }
    }
    // Each covisibility edge once: from the older key frame.
    mapSearch.findCovisibleKeyFrames(
        map, keyFrame,
        [&](int otherId) {
            // For key frames 3 and 7 the edge goes out as 3 to 7 while 7 is handled; the visit to
            // 3 skips it because 7 is not below 3.
            if (otherId < keyFrame.id) publisher.addKeyFrameEdge(otherId, keyFrame.id, DebugPublisher::COVISIBILITY);
        },
        1);
    if (keyFrame.pointCloud) publisher.addPointCloud(keyFrame.id, keyFrame.pointCloud);
    if (style.speedAndBias && map.hasSpeedAndBias(keyFrame.id)) {
        const SpeedAndBias &block = map.speedAndBias(keyFrame.id);
        publisher.addSpeedAndBias(keyFrame.id, block.velocity.cast<float>(), block.gyroscopeBias.cast<float>(),
                                  block.accelerometerBias.cast<float>());
    }
    for (const LoopClosureLink &link : map.loopClosures(keyFrame.id)) {
        const KeyFrame *a = map.findKeyFrame(link.fromKeyFrameId, true);
        const KeyFrame *b = map.findKeyFrame(link.toKeyFrameId, true);
        // An edge needs the positions of both ends, so a link with an end that cannot be found is
        // left out.
        if (!a || !b) continue;
        // The map's loop-closure links carry no kind of their own.
        publisher.addLoopClosureEdge((a->pose * style.poseCorrection).translation(),
                                     (b->pose * style.poseCorrection).translation(), 0);
    }
    for (const KeyFramePrior &prior : map.keyFramePriors(keyFrame.id)) {
        // Odometry and velocity priors are not drawn here; they show up as the ghost key frame and
        // as a flag bit.
        if (prior.kind != KeyFramePrior::ABSOLUTE_POSE) continue;
        publisher.addPosePrior(prior.position, prior.hasOrientation, prior.positionCovariance, pose);
    }
    for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrame.id)) {
        const bool known = map.hasLandmark(observation.landmarkId);
        // A landmark the map lacks is dropped in the pipeline's style; the sliding window's keeps
        // it, with the identity standing in for its pose.
        if (!known && !style.everyLandmarkObservation) continue;
        const util::SE3d landmarkPose = known ? map.landmark(observation.landmarkId).pose : util::SE3d();
        // The marker in map coordinates as this key frame saw it.
        const util::SE3d observedPose = keyFrame.pose * observation.pose.inverse();
        publisher.addLandmarkObservation(landmarkPose.matrix(), observedPose.matrix(),
                                         static_cast<std::uint8_t>(observation.poseValid ? 1 : 0));
    }
}

// The queries of other components that flag a map point.
struct MapPointQueries {
    // A query left null or empty adds no flag bits, so each flavour fills in just the components
    // it has.
    const BundleAdjuster *bundleAdjuster = nullptr;
    std::function<bool(int)> keyFrameCreator;
    const ReRecognition *reRecognition = nullptr;
    const PoseOptimizer *poseOptimizer = nullptr;
};

// One map view, built in the order a visualiser expects: frame and map,
// candidate, key frames, map points, then what only one flavour has, then
// landmarks.
class MapView {
public:
    // Keeps references to the publisher, map, search and key frame, which must outlive the view.
    // The style is copied, so a temporary will do.
    MapView(DebugPublisher &publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &current,
            const KeyFrameStyle &style)
        : publisher(publisher), map(map), mapSearch(mapSearch), current(current), style(style) {}

    // Has to run before `mapPoints`, because it fills `localMap`, from which the local-map flag is
    // read. Without a frame set, the image and the VIO frames are left out but the map is still
    // set.
    void begin(const tracker::FrameSet *frameSet) {
        publisher.beginMapView();
        if (frameSet) {
            if (const cv::Mat *image = firstVioImage(*frameSet)) publisher.setFrameImage(*image, frameSet->time);
        }
        publisher.setMap(map);
        if (frameSet && frameSet->config) {
            tracker::FrameSet::FrameList frames;
            frameSet->getVioFrames(frames);
            publisher.setVioFrames(frames, current.id);
        }
        // Collects the ids of the map points around the current key frame once, so that flagging
        // each point later is a set lookup and not a new search.
        mapSearch.findSecondNeighborMapPoints(
            map, current, [this](int id) { localMap.insert(id); }, true, 1);
    }

    // Shows where odometry alone placed the current key frame, next to its estimated pose. Without
    // an odometry pose prior on that key frame there is no ghost.
    void odometryPriorGhost() {
        if (!hasPriorOfKind(map, current.id, KeyFramePrior::ODOMETRY_POSE)) return;
        publisher.addKeyFrame(DebugPublisher::GHOST_KEY_FRAME_ID, current.time, viewPose(current.odometryPose, style),
                              ODOMETRY_ABSOLUTE_PRIOR_GHOST);
    }

    // Missing statistics are published as default ones, so the view does not keep showing older
    // figures. This ghost shares its id with the odometry ghost, and the flags tell them apart:
    // here all eleven bits are set, 2047.
    void loopCandidate(const DebugPublisher::CurrentLoopClosureStats *stats, const ReRecognition::Result *result) {
        publisher.setLoopClosureStats(stats ? *stats : DebugPublisher::CurrentLoopClosureStats{});
        if (!result || !result->matchedKeyFrame) return;
        const KeyFrame &matched = *result->matchedKeyFrame;
        // The edge joins two nodes of the view, so both must be the map's own objects; otherwise
        // only the ghost is shown.
        if (isStored(map, current) && isStored(map, matched)) {
            publisher.addKeyFrameEdge(current.id, matched.id, DebugPublisher::LOOP_CLOSURE_CANDIDATE);
        }
        // The proposed pose is already a camera pose.
        publisher.addKeyFrame(DebugPublisher::GHOST_KEY_FRAME_ID, current.time, result->pose.matrix(), CANDIDATE_GHOST);
    }

    // Takes the flag function as a template parameter, so each flavour supplies its own bits while
    // the traversal stays the same.
    template <class FlagsOf>
    void keyFrames(const FlagsOf &flagsOf) {
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            publishKeyFrameView(publisher, map, mapSearch, keyFrame, flagsOf(keyFrame), style);
        }
        // A current key frame not yet in the map would be missed by the loop above, so it is added
        // here and marked as pending. One that is stored is not published twice.
        if (!isStored(map, current)) {
            publishKeyFrameView(publisher, map, mapSearch, current, flagsOf(current) | PENDING_KEY_FRAME, style);
        }
    }

    // Needs `localMap` from `begin`; flags are worked out per point, relative to the current key
    // frame.
    void mapPoints(const MapPointQueries &queries) {
        for (const MapPoint &point : map.mapPoints())
            publisher.addMapPoint(point.id, point.position, flagsOf(point, queries));
    }

    // Landmark poses come last, and closing the view ends it, so anything belonging to this view
    // must be published before this call.
    void end() {
        for (const Landmark &landmark : map.landmarks()) publisher.addLandmarkPose(landmark.pose.matrix());
        publisher.endMapView();
    }

private:
    // Bits are independent and add up. A point with descriptors, observed once and by the current
    // key frame, outside the local map and matching no component query, gets 1 + 8 + 16 = 25.
    std::uint32_t flagsOf(const MapPoint &point, const MapPointQueries &queries) const {
        const int id = point.id;
        std::uint32_t flags = 0;
        if (map.mapPointObservationCount(id) < 2) flags |= SEEN_BY_FEWER_THAN_TWO_KEY_FRAMES;
        if (map.hasDescriptorObservations(id)) flags |= HAS_DESCRIPTORS;
        if (map.hasObservation(current.id, id)) flags |= SEEN_BY_CURRENT_KEY_FRAME;
        if (localMap.contains(id)) flags |= IN_CURRENT_LOCAL_MAP;
        // Both bits refer to the adjuster's last slice, not to the whole map.
        if (const BundleAdjuster *adjuster = queries.bundleAdjuster) {
            if (adjuster->lastSliceHasMapPoint(id)) flags |= POINT_IN_LAST_BUNDLE_ADJUSTMENT;
            if (adjuster->lastSliceFixesMapPoint(id)) flags |= POINT_FIXED_IN_LAST_BUNDLE_ADJUSTMENT;
        }
        if (queries.keyFrameCreator && queries.keyFrameCreator(id)) flags |= KEY_FRAME_CREATOR_QUERY;
        if (queries.reRecognition && queries.reRecognition->falseQuery(current.id, id, 0)) {
            flags |= RE_RECOGNITION_QUERY;
        }
        if (const PoseOptimizer *optimizer = queries.poseOptimizer) {
            if (optimizer->isMarkedMapPoint(id)) flags |= POSE_OPTIMIZER_MARKED;
            if (optimizer->isOutlierMapPoint(id)) flags |= POSE_OPTIMIZER_OUTLIER;
        }
        return flags;
    }

    // Referenced, not owned; the view lives only for one `publishDebugMap` call.
    DebugPublisher &publisher;
    const Map &map;
    MapSearch &mapSearch;
    const KeyFrame &current;
    const KeyFrameStyle style;
    IdSet localMap;
};

// Without an adjuster no bit is set. The two tests are separate, so a key frame that was in the
// last slice and held fixed gets 1 + 2 = 3.
std::uint32_t bundleAdjusterFlags(const BundleAdjuster *adjuster, int keyFrameId) {
    if (!adjuster) return 0;
    std::uint32_t flags = 0;
    if (adjuster->lastSliceHasKeyFrame(keyFrameId)) flags |= IN_LAST_BUNDLE_ADJUSTMENT;
    if (adjuster->lastSliceFixesKeyFrame(keyFrameId)) flags |= FIXED_IN_LAST_BUNDLE_ADJUSTMENT;
    return flags;
}

// Adds the reference bit, which the sliding-window view does not use: a fixed reference key frame
// in the last slice gets 3 + 1024 = 1027.
std::uint32_t pipelineKeyFrameFlags(const BundleAdjuster *adjuster, int keyFrameId) {
    std::uint32_t flags = bundleAdjusterFlags(adjuster, keyFrameId);
    if (adjuster && adjuster->isLastReferenceKeyFrame(keyFrameId)) flags |= LAST_BUNDLE_ADJUSTMENT_REFERENCE;
    return flags;
}

// Loop-closure and odometry-link registrations carry the same data and differ only in the
// publisher call, so a viewer can keep them apart.
void publishRegistration(DebugPublisher &publisher, bool loop, const ICP::Result &result,
                         const Eigen::Matrix4d &referencePose) {
    if (loop) {
        publisher.addLoopIcpResult(result.ok, result.initialPose.matrix(), result.pose.matrix(), referencePose,
                                   result.readingCloud, result.referenceCloud);
    } else {
        publisher.addIcpResult(result.ok, result.initialPose.matrix(), result.pose.matrix(), referencePose,
                               result.readingCloud, result.referenceCloud);
    }
}

} // namespace

// An image that exists but holds no pixels counts as none, so callers need to test only the
// pointer.
const cv::Mat *firstVioImage(const tracker::FrameSet &frameSet) {
    if (!frameSet.config) return nullptr;
    tracker::FrameSet::FrameList scratch;
    if (frameSet.vioFrameCount(scratch) == 0) return nullptr;
    const cv::Mat *image = frameSet.vioFrameMat(0, scratch);
    return image && !image->empty() ? image : nullptr;
}

void publishStageImage(DebugPublisher *publisher, int channel, const cv::Mat *frameImage,
                       const std::function<cv::Mat(const cv::Mat &frameImage)> &draw) {
    // The null checks come before the channel query, and all of them before `draw`, so a disabled
    // channel costs no drawing.
    if (!publisher || !frameImage || !publisher->isEnabled(channel)) return;
    const cv::Mat image = draw(*frameImage);
    if (!image.empty()) publisher->publishImage(channel, image);
}

void publishDebugImage(DebugPublisher *publisher, int channel, const tracker::FrameSet *frameSet,
                       const std::function<cv::Mat(const cv::Mat &frameImage)> &draw) {
    // Checked here as well, because the image is looked up before `publishStageImage` gets to test
    // the publisher.
    if (!publisher || !frameSet) return;
    publishStageImage(publisher, channel, firstVioImage(*frameSet), draw);
}

// The order of the calls on the view matters: `begin` prepares the local map, the registrations
// must fall before `end`, and the candidate records are cleared only after the view has read them.
void publishDebugMap(DebugPublisher *publisher, const PipelineDebugSources &sources, const KeyFrame &current,
                     const ICP::Result *icp, const LoopClosureResult &loopClosure, const tracker::FrameSet &frameSet) {
    if (!publisher) return;
    util::ScopedTiming timing(util::TimingSlot::SLAM, "slam::`anonymous-namespace'::SyncSlamImpl::publishDebugMap");
    const Map &map = *sources.map;
    MapView view(*publisher, map, *sources.mapSearch, current, pipelineStyle());
    view.begin(&frameSet);
    view.odometryPriorGhost();
    view.loopCandidate(sources.loopClosureStats, sources.reRecognitionResult);
    view.keyFrames(
        [&](const KeyFrame &keyFrame) { return pipelineKeyFrameFlags(sources.bundleAdjuster, keyFrame.id); });
    MapPointQueries queries;
    queries.bundleAdjuster = sources.bundleAdjuster;
    if (const KeyFrameCreator *creator = sources.keyFrameCreator) {
        // Captures the current key frame by reference, which holds because the query is used only
        // by `mapPoints` within this call.
        queries.keyFrameCreator = [creator, &current](int id) { return creator->falseQuery(current.id, id, 0); };
    }
    queries.reRecognition = sources.reRecognition;
    queries.poseOptimizer = sources.poseOptimizer;
    view.mapPoints(queries);
    const Eigen::Matrix4d currentPose = current.pose.matrix();
    // Both registrations are shown against the current key frame's pose; a null `icp` or an unused
    // loop-closure registration adds nothing.
    if (icp) publishRegistration(*publisher, false, *icp, currentPose);
    if (loopClosure.icpUsed) publishRegistration(*publisher, true, loopClosure.icpResult, currentPose);
    view.end();

    // With the matched key frame null, the next `loopCandidate` stops after the statistics unless
    // a new match has been found by then.
    if (ReRecognition::Result *result = sources.reRecognitionResult) {
        result->matches.clear();
        result->matchedKeyFrame = nullptr;
    }
    if (sources.loopClosureStats) *sources.loopClosureStats = DebugPublisher::CurrentLoopClosureStats{};
}

// The flags are published as the caller gives them; no bundle-adjustment or pending bit is added
// here.
void publishDebugKeyFrame(DebugPublisher *publisher, const PipelineDebugSources &sources, const KeyFrame &keyFrame,
                          std::uint32_t flags) {
    if (!publisher) return;
    publishKeyFrameView(*publisher, *sources.map, *sources.mapSearch, keyFrame, flags, pipelineStyle());
}

void publishDebugMap(DebugPublisher *publisher, const Map &map, const KeyFrame &current,
                     const SlidingWindowDebugSources &sources) {
    // The camera check guards `slidingWindowStyle`, which reads camera 0 without asking.
    if (!publisher || !map.hasCamera(0)) return;
    // Declared outside the branch because the view holds a reference to the search until the end
    // of the function.
    std::unique_ptr<MapSearch> ownSearch;
    MapSearch *mapSearch = sources.mapSearch;
    if (!mapSearch) {
        ownSearch = MapSearch::build();
        mapSearch = ownSearch.get();
    }
    MapView view(*publisher, map, *mapSearch, current, slidingWindowStyle(map));
    view.begin(sources.frameSet);
    view.odometryPriorGhost();
    // Without a loop-closure attempt in this step, not even default statistics are published,
    // unlike in the pipeline's view.
    if (sources.reRecognitionResult) view.loopCandidate(sources.loopClosureStats, sources.reRecognitionResult);

    // Stays empty until the map is aligned to absolute coordinates, so an absolute prior alone
    // does not give a key frame the aligned bit.
    IdSet aligned;
    if (map.isAbsoluteAligned()) {
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (hasPriorOfKind(map, keyFrame.id, KeyFramePrior::ABSOLUTE_POSE)) aligned.insert(keyFrame.id);
        }
    }
    // Starts from the shared bundle-adjustment bits and adds the back end's own. A key frame in
    // the last slice with a negative frame number and a velocity prior gets 1 + 32 + 512 = 545.
    view.keyFrames([&](const KeyFrame &keyFrame) {
        std::uint32_t flags = bundleAdjusterFlags(sources.bundleAdjuster, keyFrame.id);
        if (keyFrame.frameNumber < 0) flags |= NEGATIVE_FRAME_NUMBER;
        if (sources.sharedKeyFrameIds && sources.sharedKeyFrameIds->contains(keyFrame.id)) {
            flags |= SHARED_WITH_BACK_END;
        }
        if (aligned.contains(keyFrame.id)) flags |= ALIGNED_ABSOLUTE_POSE;
        if (hasPriorOfKind(map, keyFrame.id, KeyFramePrior::VELOCITY)) flags |= HAS_VELOCITY_PRIOR;
        return flags;
    });
    // The pose optimizer stays null, so its marked and outlier bits never appear in this view.
    MapPointQueries queries;
    queries.bundleAdjuster = sources.bundleAdjuster;
    queries.keyFrameCreator = sources.keyFrameCreatorQuery;
    queries.reRecognition = sources.reRecognition;
    view.mapPoints(queries);
    if (sources.debugObservations) {
        // Copied field by field, as the optimiser and the publisher each have their own record
        // type.
        for (const MapOptimizer::DebugObservation &observation : *sources.debugObservations) {
            DebugPublisher::Observation published;
            published.keyFrameId = observation.keyFrameId;
            published.mapPointId = observation.mapPointId;
            published.cameraId = observation.cameraId;
            published.outlier = observation.outlier;
            publisher->addDebugObservation(published);
        }
    }
    // The culling's callback publishes by itself, so it has to run while the view is still open.
    if (sources.publishMapCulling) sources.publishMapCulling(*publisher);
    view.end();
}

void publishDebugKeyFrame(DebugPublisher *publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame,
                          std::uint32_t flags) {
    // The same guard as for the whole view: the style cannot be built without camera 0.
    if (!publisher || !map.hasCamera(0)) return;
    publishKeyFrameView(*publisher, map, mapSearch, keyFrame, flags, slidingWindowStyle(map));
}

} // namespace slam
