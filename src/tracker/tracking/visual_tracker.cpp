/*
 * Runs the work on each frame set around an interchangeable sub-tracker. The previous tracks are
 * followed into `features`, go through border, mask and outlier checks, are put in random order,
 * pruned and copied to the output; then detections fill the free places and the list is stored per
 * camera as the next call's starting point. `previousFrameSets`, `previousFeatures` and
 * `indexMaps` have one entry per camera, sized by the set-up frame set. The index maps refer to
 * list positions, so outlier rejection has to come before the reordering.
 */
#include "tracker/tracking/tracker.h"

#include "parameters/parameters.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/detect/feature_filters.h"
#include "tracker/detect/tracker_masks.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/ransac/track_ransac.h"
#include "tracker/records/feature_publisher.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/records/track_statistics.h"
#include "tracker/tracking/multi_camera_tracker.h"
#include "tracker/tracking/optical_flow_tracker.h"
#include "tracker/tracking/pre_tracked_tracker.h"
#include "tracker/tracking/rgbd_tracker.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"
#include "util/timing/time_statistics.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace tracker {
namespace {

using FrameList = std::vector<const Frame *>;

// Null when the first camera's frame is missing; throws for an empty list.
const Frame *firstFrame(const FrameList &frames) { return util::at(frames, 0); }

// A missing frame still yields an entry, so index k in the result is camera k in the frame list.
void toRansacFrames(const FrameList &frames, std::vector<RansacFrame> &out) {
    out.clear();
    for (const Frame *frame : frames) {
        if (frame)
            out.push_back({frame->camera.get(), frame->imuToCamera()});
        else
            out.push_back({});
    }
}

class TrackerImpl final : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), engine(static_cast<std::uint32_t>(parameters.core.randomNumberSeed)) {
        features.reserve(static_cast<std::size_t>(std::max(0, parameters.tracker.maxFeatures)));
    }

    void track(const Input &input, std::vector<Feature> &output) override {
        const FrameSet &frameSet = *input.frameSet;
        frameSet.getVioFrames(vioFrames);
        const std::size_t n = vioFrames.size();
        // Going from 2 to 3 cameras would index past the per-camera history sized at set-up, so a
        // larger multi-camera set starts over; a smaller one keeps the history.
        if (multi && cameraCount >= 0 && n > std::size_t(cameraCount)) reset();
        cameraCount = static_cast<int>(n);
        // Features tracked outside take over from a running RGB-D sub-tracker: the reset lets the
        // choice below run again, and this frame set then only sets up the history.
        if (depthSubTracker && frameSet.hasPreTrackedFrame()) reset();
        if (!hasSubTracker() && !chooseSubTracker(input)) return;
        // An empty history means no set-up has happened since the sub-tracker was chosen. A camera
        // without a frame stores a null set but still gets its slot, so camera numbers stay valid
        // indices.
        if (previousFrameSets.empty()) {
            for (std::size_t i = 0; i < n; ++i) {
                previousFrameSets.push_back(vioFrames[i] ? input.frameSet : nullptr);
                previousFeatures.emplace_back();
                indexMaps.emplace_back();
            }
            return;
        }
        if (!ransac) ransac = RansacPipeline::build(parameters);
        if (parameters.tracker.trackStatistics && !statistics) {
            const Frame *first = firstFrame(vioFrames);
            if (first) statistics = TrackStatistics::build(first->width(), first->height());
        }
        trackCameras(input, output);
        bringListsForward(input);
    }

    void removeTrack(int id) override { removedIds.insert(id); }

    void connectDebugAPI(FeaturePublisher *publisher) override { debugPublisher = publisher; }

    // Pending removals must go along with the history because ids restart at 1: a late request for
    // old track 5 would otherwise remove the new track 5. The debug publisher stays connected.
    void reset() override {
        single.reset();
        depthSubTracker = false;
        multi.reset();
        features.clear();
        cameraCount = -1;
        partialFrameSets = false;
        nextTrackId = 1;
        statistics.reset();
        ransac.reset();
        previousFrameSets.clear();
        previousFeatures.clear();
        indexMaps.clear();
        removedIds.clear();
        distanceThreshold.reset();
        masks.built = false;
    }

private:
    bool hasSubTracker() const { return single || multi; }

    // Picks the sub-tracker for the frame set's layout; false when none fits.
    bool chooseSubTracker(const Input &input) {
        // The order of the tests matters: external features win over a depth pair, and a depth
        // pair wins over several cameras.
        const FrameSet &frameSet = *input.frameSet;
        const odometry::ParametersTracker &t = parameters.tracker;
        if (frameSet.hasPreTrackedFrame()) {
            single = PreTracked::build(frameSet);
        } else if (frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair()) {
            single = TrackerRgbd::build(parameters, frameSet.hasAlignedDepthPair());
            depthSubTracker = true;
            // Only the multi-camera layout sets `partialFrameSets` and so accepts absent frames
            // while tracking; this layout and the one that builds `TrackerLegacy` refuse the
            // setting.
            if (t.allowMissingCameraFrames) util::throwInternalError(294);
        } else if (frameSet.hasMultiCameraFrames()) {
            multi = TrackerMulti::build(frameSet, input.overlapRects, parameters);
            partialFrameSets = t.allowMissingCameraFrames;
            for (const Frame *frame : vioFrames)
                if (frame && frame->bitmap && frame->bitmap->getColorFormat() == orvanta::ColorFormat::GRAY16)
                    util::throwError("Tracker does not support 16 bit images.");
        } else if (frameSet.isStereo()) {
            single = TrackerLegacy::build(vioFrames.size(), parameters);
            if (t.allowMissingCameraFrames) util::throwInternalError(307);
        } else {
            return false;
        }
        return true;
    }

    // The result is in pixels, and 0 when the size of camera 0's image is needed but its frame is
    // missing.
    int minimumFeatureDistance() {
        const odometry::ParametersTracker &t = parameters.tracker;
        if (t.adaptiveFeatureDistance) {
            if (!distanceThreshold) {
                const Frame *first = firstFrame(vioFrames);
                if (first)
                    distanceThreshold = DynamicThreshold::buildForTracker(first->width(), first->height(), parameters);
            }
            if (!distanceThreshold) return 0;
            // `features` still holds the list the previous tracked frame set ended with, new
            // detections included. This function therefore has to be called before `trackCameras`
            // clears that list.
            const float value = distanceThreshold->update(float(features.size()));
            return std::max(2, static_cast<int>(std::lround(value)));
        }
        const Frame *first = firstFrame(vioFrames);
        if (!first) return 0;
        // A factor of 0.05 on a 640 by 480 image gives 480 * 0.05 = 24 pixels.
        return static_cast<int>(std::lround(double(std::min(first->width(), first->height())) * t.featureMinDistance));
    }

    void trackCameras(const Input &input, std::vector<Feature> &output) {
        const FrameSet &frameSet = *input.frameSet;
        const odometry::ParametersTracker &t = parameters.tracker;
        frameSet.getVioFrames(vioFrames);
        const std::size_t n = vioFrames.size();
        if (!partialFrameSets) {
            for (std::size_t i = 0; i < n; ++i)
                if (!vioFrames[i]) util::throwError("Missing VIO frame for camera #%zu (out of %zu).", i, n);
        }
        const int minDistance = minimumFeatureDistance();
        // Removal acts on the previous lists before they are copied or tracked, so a removed id
        // reaches neither the output nor the next history.
        if (!removedIds.empty()) {
            for (std::vector<Feature> &list : previousFeatures)
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const Feature &f) { return removedIds.count(f.id) > 0; }),
                           list.end());
            removedIds.clear();
        }
        odometry::FrameVisualization *visualization = frameSet.visualization.get();
        if (visualization) {
            visualization->predictedPoints.resize(n);
            for (auto &map : visualization->predictedPoints) map.clear();
        }
        features.clear();
        for (auto &map : indexMaps) map.clear();
        if (!multi) {
            // Single-list layouts start from a copy, and the map is the identity: three features
            // give 0, 1, 2. The sub-tracker must therefore update entries in place, without
            // inserting or erasing.
            const std::vector<Feature> &camera0 = util::at(previousFeatures, 0);
            features = camera0;
            std::vector<std::size_t> &map0 = util::at(indexMaps, 0);
            for (std::size_t i = 0; i < camera0.size(); ++i) map0.push_back(i);
        }
        trackWithSubTracker(input, visualization);
        for (Feature &feature : features) feature.frameNumber = frameSet.sequenceIndex;

        rejectBorderFeatures(t, vioFrames, features);
        applyTrackerMasks(vioFrames, features, masks, parameters);
        rejectOutliers(input, n);

        if (visualization) {
            if (t.debugPredictionView != odometry::ParametersTracker::DebugPredictionView::OFF && !partialFrameSets) {
                visualization->lastFrameFeatures = util::at(previousFeatures, 0);
                visualization->currentFrameFeatures = features;
            }
            if (visualization->maskRectangles.empty() && masks.built) visualization->maskRectangles = masks.rectangles;
        }
        const bool externallyTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        publish(features);

        putInRandomOrder(features);
        pruneFeatures(features, frameSet.time, externallyTracked, minDistance, statistics.get(), n, t, pruningLists,
                      VALIDATE_FEATURES);

        output.clear();
        // Lengths saturate at the trail length: with a limit of 20, a track at 20 gets min(20, 21)
        // = 20. A negative setting counts as 0.
        const auto trailLength = static_cast<std::uint64_t>(std::max(0, parameters.core.cameraTrailLength));
        for (Feature &feature : features) {
            feature.trackLength = std::min(trailLength, feature.trackLength + 1);
            output.push_back(feature);
        }
        if (debugPublisher) debugPublisher->onTrackerOutput(frameSet.sequenceIndex, frameSet.time, output);
        // Runs after `output` is filled, so the new tracks enter `features` without being reported
        // in this call.
        addNewFeatures(input, minDistance, visualization);
        if (visualization && statistics) visualization->trackStatisticsSnapshot = statistics->snapshot(frameSet.time);
    }

    // Tracks and new detections are ordered with the same engine, so an extra or skipped call here
    // can change the order in later frame sets under the same seed.
    void putInRandomOrder(std::vector<Feature> &list) {
        if (parameters.tracker.keyedFeatureOrder)
            orderFeaturesByKeys(list, engine, orderLists);
        else
            shuffleFeatures(list.data(), list.data() + list.size(), engine);
    }

    void trackWithSubTracker(const Input &input, odometry::FrameVisualization *visualization) {
        if (multi) {
            multi->track(input, previousFrameSets, previousFeatures, features, indexMaps, visualization);
            return;
        }
        const std::shared_ptr<FrameSet> &previous = util::at(previousFrameSets, 0);
        // A set-up frame set without camera 0 leaves no history to track
        // from; every track is then simply kept as it was.
        if (!previous) return;
        single->track(input, previous, previousFeatures[0], features, visualization);
    }

    void rejectOutliers(const Input &input, std::size_t n) {
        util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "outliers");
        ransacPairs.clear();
        if (input.overlapRects)
            for (const OverlapRect &rect : *input.overlapRects) ransacPairs.push_back({rect.frameA, rect.frameB});
        toRansacFrames(vioFrames, currentRansacFrames);
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<std::size_t> &map = util::at(indexMaps, i);
            if (map.empty()) continue;
            // Cameras can have different previous sets when frames go missing, so the earlier
            // frames are looked up for each camera.
            const std::shared_ptr<FrameSet> &previous = util::at(previousFrameSets, i);
            previousVioFrames.clear();
            if (previous) previous->getVioFrames(previousVioFrames);
            toRansacFrames(previousVioFrames, previousRansacFrames);
            ransac->rejectOutliers(previousFeatures[i], features, map, previousRansacFrames, currentRansacFrames,
                                   ransacPairs, input.cameraPoses);
        }
    }

    void publish(const std::vector<Feature> &list) const {
        if (debugPublisher && parameters.tracker.debugPublishTracks) debugPublisher->onFeatures(list);
    }

    void addNewFeatures(const Input &input, int minDistance, odometry::FrameVisualization *visualization) {
        const FrameSet &frameSet = *input.frameSet;
        const odometry::ParametersTracker &t = parameters.tracker;
        const std::size_t held = features.size();
        const std::size_t wanted = static_cast<std::size_t>(std::max(0, t.maxFeatures));
        // The comparison keeps the unsigned subtraction from wrapping: with 100 wanted, 80 held
        // leaves 20 and 110 held leaves 0. Detection runs even without room, but nothing is then
        // accepted.
        const std::size_t room = wanted > held ? wanted - held : 0;
        newFeatures.clear();
        if (multi)
            multi->detect(input, previousFeatures, newFeatures, minDistance, visualization);
        else
            single->detect(input, previousFeatures[0], newFeatures, minDistance, visualization);

        putInRandomOrder(newFeatures);
        if (VALIDATE_FEATURES) checkFeatureConsistency(newFeatures);
        rejectBorderFeatures(t, vioFrames, newFeatures);
        applyTrackerMasks(vioFrames, newFeatures, masks, parameters);

        std::size_t accepted = 0;
        // With single-view features kept, the first pass takes candidates valid in both views and
        // the second fills what is left with those valid in the first only. With room for 3, two
        // double and four single candidates give two double and one single.
        const int passes = t.keepSingleViewFeatures ? 2 : 1;
        for (int pass = 0; pass < passes && accepted < room; ++pass) {
            for (Feature &feature : newFeatures) {
                if (accepted >= room) break;
                // An id of 0 or more marks a candidate that was already accepted.
                if (!feature.isValidView(0) || feature.id >= 0) continue;
                if (passes == 2 && feature.isValidView(1) != (pass == 0)) continue;
                feature.id = nextTrackId++;
                feature.frameNumber = frameSet.sequenceIndex;
                if (t.keyedFeatureOrder) feature.birthKey = trackBirthKey(feature, frameSet.sequenceIndex);
                if (statistics) statistics->addTrack(frameSet.time, feature);
                features.push_back(feature);
                ++accepted;
            }
        }
        if (debugPublisher && t.debugPublishTracks) {
            for (Feature &feature : newFeatures) feature.frameNumber = frameSet.sequenceIndex;
            publish(newFeatures);
        }
    }

    // Stores `features` as the history for the next call. It has to follow `addNewFeatures`, or
    // the new detections would not be tracked in the next frame set.
    void bringListsForward(const Input &input) {
        if (!multi) {
            previousFrameSets[0] = input.frameSet;
            previousFeatures[0] = features;
            return;
        }
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            // A camera without a frame keeps its old list and frame set, so its tracks can resume
            // from there when it returns.
            if (!vioFrames[i]) continue;
            util::at(previousFeatures, i).clear();
            previousFrameSets[i] = input.frameSet;
        }
        // The first view's frame index names the camera the feature belongs to, so each feature is
        // appended to exactly one list.
        for (const Feature &feature : features)
            util::at(previousFeatures, static_cast<std::size_t>(feature.frameIndex[0])).push_back(feature);
    }

    // Own copy: the sub-trackers keep references to it, so it must outlive them.
    const odometry::Parameters parameters;
    FeaturePublisher *debugPublisher = nullptr;
    // The sub-tracker of a single-list layout (legacy, RGB-D or pre-tracked),
    // or the multi-camera one.
    std::unique_ptr<SubTracker> single;
    // Set only for RGB-D, where a frame with external features has to force a new choice.
    bool depthSubTracker = false;
    std::unique_ptr<TrackerMulti> multi;
    std::vector<Feature> features;
    int cameraCount = -1;
    // True only in the multi-camera layout with missing frames allowed; it turns off the check
    // that every camera has a frame.
    bool partialFrameSets = false;
    int nextTrackId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::unique_ptr<RansacPipeline> ransac;
    // Per camera, the last set in which it had a frame, or null if it had none since set-up.
    // Shared ownership keeps those sets alive for the next call.
    std::vector<std::shared_ptr<FrameSet>> previousFrameSets;
    std::vector<std::vector<Feature>> previousFeatures;
    std::vector<std::vector<std::size_t>> indexMaps;
    std::set<int> removedIds;
    std::unique_ptr<DynamicThreshold> distanceThreshold;
    TrackerMasks masks;
    std::mt19937 engine;
    std::vector<Feature> newFeatures;
    PruningWorkLists pruningLists;
    FeatureOrderWorkLists orderLists;
    FrameList vioFrames;
    FrameList previousVioFrames;
    std::vector<RansacFrame> currentRansacFrames;
    std::vector<RansacFrame> previousRansacFrames;
    std::vector<RansacCameraPair> ransacPairs;
};

} // namespace

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
