/*
 * Selects key frames, cameras and map points through a slice builder, builds lastSlice from them,
 * has the optimizer solve it and then cleans the map. A selection starts with begin, which resets
 * the builder, and ends with NOT_OPTIMIZED if too little is left to solve. The local and VIO
 * adjustments hand over to the global one when their own selection would not make sense. Between
 * runs the object remembers which weak-depth points the VIO adjustment has admitted and how far
 * the last loop adjustment reached, so the result of a call depends on earlier calls.
 */
#include "slam/optimization/bundle_adjuster_impl.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/optimization/point_parallax.h"

#include <limits>

namespace slam {

namespace {
// Left squared because the callers only compare distances, and the root would not change their
// order.
float squaredDistance(const KeyFrame &a, const KeyFrame &b) {
    return (a.pose.translation().cast<float>() - b.pose.translation().cast<float>()).squaredNorm();
}
} // namespace

// Members are initialised in their order of declaration, so `settings` must be declared ahead of
// the squared limit computed from it.
BundleAdjusterImpl::BundleAdjusterImpl(const odometry::Parameters &parameters)
    : settings(readBundleAdjusterSettings(parameters)),
      maxObservationDistanceSquared(settings.maxObservationDistance * settings.maxObservationDistance),
      optimizer(MapOptimizer::build(parameters, 0)), search(MapSearch::build()), builder(MapSlice::builder()) {}

std::unique_ptr<BundleAdjuster> BundleAdjuster::build(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

// Must precede anything added to the builder. The status set here is what remains if the selection
// is given up before a solve.
void BundleAdjusterImpl::begin(Map &map) {
    lastStatus = NOT_OPTIMIZED;
    builder->reset(map);
}

void BundleAdjusterImpl::addCameras(Map &map) {
    // With a threshold of 10, the cameras are held at 9 key frames and handled by the branches
    // below from 10 on.
    if (map.keyFrameCount() < settings.keyFramesBeforeCamerasMove) {
        // An empty list and a list starting with -1 mean the same below; emptiness is tested first
        // because front() needs an element.
        builder->addFixedCameras();
    } else if (settings.fixedCameraIds.empty() || settings.fixedCameraIds.front() == -1) {
        builder->addCameras();
    } else {
        builder->addCameras(settings.fixedCameraIds);
    }
}

bool BundleAdjusterImpl::countsTooSmall() const {
    return builder->keyFrameCount() < settings.minKeyFrames || builder->mapPointCount() < settings.minMapPoints;
}

// Cleaning also runs when the cost did not decrease; only a numerical failure skips it. The VIO
// adjustment passes false for commitValues, which leaves out the copy but not the cleaning.
BundleAdjuster::Status BundleAdjusterImpl::solveAndClean(Map &map, bool commitValues) {
    const std::int32_t status = optimizer->optimize(map, lastSlice);
    // Any optimizer status other than 0 and 1 counts as a failure.
    lastStatus = status == 0 ? OPTIMIZED : status == 1 ? NOT_OPTIMIZED : FAILED;
    if (lastStatus == FAILED) return FAILED;
    if (commitValues) {
        commit.source = &map;
        commit.target = &map;
        commit.translationThreshold = 0.0f;
        commit.rotationThresholdDegrees = 0.0f;
        lastSlice.copyOptimizedValues(commit);
    }
    removeOutliersAndUpdateDepths(map);
    return lastStatus;
}

BundleAdjuster::Status BundleAdjusterImpl::localBundleAdjustment(Map &map, int minKeyFrameId,
                                                                 const MapSlice::Builder::Score &score) {
    if (!settings.localEnabled) return NOT_OPTIMIZED;
    // The map fits into the window as a whole, so there is nothing outside it to select from.
    if (map.keyFrameCount() <= settings.windowSize) return globalBundleAdjustment(map);
    begin(map);
    addCameras(map);

    const KeyFrame &newest = *map.keyFramesReversed().begin();
    // Starts as the key frames that share points with the newest one; the walk below strikes out
    // those it handles, which leaves the ones outside the window.
    covisibleCandidates.clear();
    search->findCovisibleKeyFrames(
        map, newest, [&](int id) { covisibleCandidates.insert(id); }, 1);
    windowKeyFrames.clear();

    std::uint32_t freeCount = 0, fixedCount = 0;
    bool walkStopped = false;
    for (const KeyFrame &k : map.keyFramesReversed()) {
        covisibleCandidates.erase(k.id);
        windowKeyFrames.push_back(&k);
        // The first key frame past the window, or older than minKeyFrameId, is held fixed and ends
        // the walk without contributing its map points. With a window of 3 and key frames 10 down
        // to 6, frames 10, 9 and 8 are free and 7 is fixed; with minKeyFrameId 9, frames 10 and 9
        // are free and 8 is fixed. The newest is exempt from the id limit.
        if (freeCount >= settings.windowSize || (k.id < minKeyFrameId && &k != &newest)) {
            builder->addFixedKeyFrame(k.id);
            ++fixedCount;
            walkStopped = true;
            break;
        }
        builder->addKeyFrame(k.id);
        builder->addMapPointsOfKeyFrame(k.id);
        ++freeCount;
    }

    while (fixedCount < settings.maxFixedKeyFrames && !covisibleCandidates.empty()) {
        int chosen = *covisibleCandidates.begin();
        // Ranking is needed only if the candidates exceed the free places. With a limit of 5 and
        // one already fixed, 3 candidates all go in, while 6 compete for 4 places. Each choice
        // moves one from the candidates to the fixed count, so the sum stays the same throughout
        // the loop.
        if (covisibleCandidates.size() + fixedCount > settings.maxFixedKeyFrames) {
            float best = walkStopped ? std::numeric_limits<float>::max() : -1.0f;
            for (int id : covisibleCandidates) {
                const KeyFrame &candidate = map.keyFrame(id, false);
                float distance = 0;
                if (walkStopped) {
                    // After a stopped walk the candidates closest to the newest key frame are
                    // preferred.
                    distance = squaredDistance(candidate, newest);
                    if (distance < best) {
                        best = distance;
                        chosen = id;
                    }
                } else {
                    distance = std::numeric_limits<float>::max();
                    for (const KeyFrame *w : windowKeyFrames)
                        distance = std::min(distance, squaredDistance(candidate, *w));
                    if (distance > best) {
                        best = distance;
                        chosen = id;
                    }
                }
            }
        }
        builder->addFixedKeyFrame(chosen);
        ++fixedCount;
        covisibleCandidates.erase(chosen);
        windowKeyFrames.push_back(&map.keyFrame(chosen, false));
    }

    if (score) builder->keepBestMapPoints(settings.keptMapPoints, score);
    // Checked before pruning and again after it, since pruning can bring the count below the
    // minimum.
    if (builder->mapPointCount() < settings.minMapPoints) return NOT_OPTIMIZED;
    builder->pruneMapPoints(static_cast<int>(settings.pruneMinObservers));
    if (countsTooSmall()) return NOT_OPTIMIZED;
    builder->build(lastSlice);
    lastSlice.maxObserversPerMapPoint = settings.maxObserversPerMapPoint;
    return solveAndClean(map, true);
}

// Fills lastSlice and returns true, or returns false before building it when the selection is too
// small.
bool BundleAdjusterImpl::selectGlobalSlice(Map &map) {
    begin(map);
    // The first key frame serves as anchor only if neither a dense prior nor a landmark is there
    // to tie the map down.
    const bool anchor = anchorFirstKeyFrame && !map.hasDensePrior() && map.landmarkCount() == 0;
    addCameras(map);
    int reference = -1;
    bool first = true;
    for (const KeyFrame &k : map.keyFrames()) {
        if (first && anchor) {
            // A first key frame with speed and bias stays free and becomes the slice's gauge
            // reference instead; without them, or in visual-only mode, it is fixed outright and
            // the reference stays -1.
            if (map.hasSpeedAndBias(k.id) && !settings.visualOnly) {
                reference = k.id;
                builder->addKeyFrame(k.id);
            } else {
                builder->addFixedKeyFrame(k.id);
            }
        } else {
            builder->addKeyFrame(k.id);
        }
        first = false;
    }
    MapSlice::Builder::MapPointFilter filter;
    filter.minObservations = settings.pruneMinObservers;
    builder->addMapPoints(filter);
    if (countsTooSmall()) return false;
    builder->build(lastSlice);
    lastSlice.inertialGauge = false;
    lastSlice.gaugeKeyFrameId = reference;
    return true;
}

const MapSlice &BundleAdjusterImpl::prepareGlobalSlice(Map &map) {
    selectGlobalSlice(map);
    return lastSlice;
}

BundleAdjuster::Status BundleAdjusterImpl::globalBundleAdjustment(Map &map) {
    if (!selectGlobalSlice(map)) return NOT_OPTIMIZED;
    return solveAndClean(map, true);
}

BundleAdjuster::Status BundleAdjusterImpl::vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds,
                                                               const MapSlice::Builder::Score &score) {
    // With neither a fixed key frame nor a prior, nothing would hold this selection in place, so
    // the global selection with its own anchor takes over.
    if (fixedKeyFrameIds.empty() && !map.hasDensePrior()) return globalBundleAdjustment(map);
    begin(map);
    vioKeyFrames.clear();
    addCameras(map);
    for (int id : fixedKeyFrameIds) {
        builder->addFixedKeyFrame(id);
        // Recorded so that the walk below does not add the same key frame again as a free one.
        vioKeyFrames.insert(id);
    }
    int oldestFree = -1;
    for (const KeyFrame &k : map.keyFramesReversed()) {
        if (vioKeyFrames.count(k.id) > 0) continue;
        builder->addKeyFrame(k.id);
        builder->addMapPointsOfKeyFrame(k.id);
        vioKeyFrames.insert(k.id);
        // The walk goes from newest to oldest, so the last assignment wins: with key frames 4 to 8
        // and none fixed, this ends as 4.
        oldestFree = k.id;
    }
    if (score) builder->keepBestMapPoints(settings.keptMapPoints, score);
    builder->pruneMapPoints(2);
    // Needs the key frames chosen above, as parallax is measured only between those. It comes
    // before the size test so that points left waiting do not count.
    dropWeakDepthPoints(map);
    if (countsTooSmall()) return NOT_OPTIMIZED;
    builder->build(lastSlice);
    lastSlice.fixedPosesOnly = settings.heldKeyFramesPoseOnly;
    // Only a dense prior leads here without fixed key frames; the oldest free one then serves as
    // the gauge reference.
    if (fixedKeyFrameIds.empty()) {
        lastSlice.gaugeKeyFrameId = oldestFree;
        lastSlice.inertialGauge = false;
    }
    return solveAndClean(map, false);
}

BundleAdjuster::Status BundleAdjusterImpl::loopClosureBundleAdjustment(Map &map, int loopKeyFrameId) {
    begin(map);
    // The cameras are held whatever the number of key frames, unlike in the other adjustments.
    builder->addFixedCameras();
    // Key frames up to the last loop adjustment's newest were brought into
    // line with the map then; the drift to correct is the one since.
    const int boundId = settings.loopSinceLastLoop && lastLoopNewestKeyFrameId > loopKeyFrameId
                            ? lastLoopNewestKeyFrameId
                            : loopKeyFrameId;
    bool loopKeyFrameAdded = false;
    bool anyFree = false;
    for (const KeyFrame &k : map.keyFramesReversed()) {
        builder->addMapPointsOfKeyFrame(k.id);
        // Say the loop key frame is 20, the last loop adjustment ended at 50 and the newest is 70.
        // With loopSinceLastLoop, 51 to 70 are free, 50 is fixed and 20 is added as fixed
        // afterwards; without it, 21 to 70 are free and 20 is fixed. If the bound itself is gone
        // from the map, the next older key frame takes its place.
        if (k.id <= boundId) {
            builder->addFixedKeyFrame(k.id);
            loopKeyFrameAdded = k.id == loopKeyFrameId;
            break;
        }
        builder->addKeyFrame(k.id);
        anyFree = true;
    }
    // No key frame since the last loop adjustment: nothing to bring into line.
    if (!anyFree && boundId != loopKeyFrameId) return NOT_OPTIMIZED;
    // The loop's key frame holds the old map points the loop merged in.
    if (!loopKeyFrameAdded && map.findKeyFrame(loopKeyFrameId, false)) builder->addFixedKeyFrame(loopKeyFrameId);
    builder->pruneMapPoints(static_cast<int>(settings.pruneMinObservers));
    if (countsTooSmall()) return NOT_OPTIMIZED;
    builder->build(lastSlice);
    const Status status = solveAndClean(map, true);
    // Only a solve brings its key frames into line.
    if (status != FAILED && map.keyFrameCount() > 0) lastLoopNewestKeyFrameId = map.keyFramesReversed().begin()->id;
    return status;
}

// A point whose rays barely part has a depth that only its noise sets. At one
// iteration the adjustment hardly moves it; solved to convergence, its depth
// and the poses bend together to fit that noise, which tilts and scales a
// mono window. Such a point waits outside until the motion gives it parallax.
// Once in, it stays in: its depth was pinned then, and a point dropping out
// and coming back on the gate's edge would jolt the poses each time.
void BundleAdjusterImpl::dropWeakDepthPoints(const Map &map) {
    // A threshold of zero, a negative one or NaN switches the gate off and leaves the admitted set
    // as it was.
    if (!(settings.vioMinParallaxDegrees > 0.0f)) return;
    const auto inSlice = [&](int keyFrameId) { return builder->hasKeyFrame(keyFrameId); };
    enteringMapPoints.clear();
    builder->dropMapPoints([&](int mapPointId) {
        // With a threshold of 1 degree, a point at 0.6 waits, enters once it reaches 1.2, and
        // stays if it later falls to 0.8.
        if (!admittedMapPoints.contains(mapPointId) &&
            widestParallaxDegrees(map, mapPointId, inSlice) < double(settings.vioMinParallaxDegrees)) {
            return true;
        }
        enteringMapPoints.insert(mapPointId);
        return false;
    });
    // The new set holds only points kept in this slice, so a point that was absent from it must
    // pass the gate again.
    std::swap(admittedMapPoints, enteringMapPoints);
}

void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map &map) {
    touchedMapPoints.clear();
    badMapPoints.clear();
    optimizer->forEachReprojectionOutlier(map, [&](int keyFrameId, int mapPointId, int) {
        // Counted before the removal, which may take the point with it.
        touchedMapPoints.insert(mapPointId);
        map.removeObservation(keyFrameId, mapPointId);
    });
    // Nothing below moves a key frame.
    observerInverses.clear();
    for (const VariableId &v : lastSlice.entries) {
        // Removing outlier observations may have deleted points that the slice still lists.
        if (v.kind != VariableId::MAP_POINT || !map.hasMapPoint(v.id)) continue;
        const Eigen::Vector3d position = map.mapPoint(v.id).position;
        // Each observer's depth and check stand alone, so any order serves;
        // nothing here adds or removes observations.
        for (const PointObserver &record : map.sortedObservers(v.id)) {
            const int keyFrameId = record.keyFrameId;
            auto inverse = observerInverses.find(keyFrameId);
            if (inverse == observerInverses.end()) {
                // Each key frame's pose is inverted once and reused for all points it observes.
                inverse = observerInverses.emplace(keyFrameId, map.keyFrame(keyFrameId, true).pose.inverse()).first;
            }
            Observation &observation = *record.observation;
            // The point in the body frame, once for the observer's cameras.
            const Eigen::Vector3d inBody = inverse->second * position;
            bool first = true;
            for (const Observation::Measurement &m : observation.measurements) {
                const Eigen::Vector3d c = map.camera(m.cameraId).pose * inBody;
                // One measurement behind its camera or beyond the distance limit condemns the
                // whole point. It is only noted here and removed after the walk, because removing
                // it now would pull its observers from under the loop.
                if (c.z() < 0 || c.squaredNorm() > maxObservationDistanceSquared) {
                    badMapPoints.insert(v.id);
                    touchedMapPoints.insert(v.id);
                } else if (first && !observation.useDepth) {
                    // The depth is the straight distance from the observation's first camera, not
                    // the z coordinate: (3, 0, 4) gives 5. Observations with useDepth set keep the
                    // depth they have.
                    observation.depth = float(c.norm());
                }
                first = false;
            }
        }
    }
    // Only points that lost an observation or were found bad are examined, so a point that had few
    // observers from the start is left alone.
    for (int id : touchedMapPoints) {
        if (!map.hasMapPoint(id)) continue;
        // With a minimum of 2, a point that drops from 3 observers to 1 is removed. Clamping at 0
        // matters because a negative setting would turn into a huge unsigned number and remove
        // every point examined.
        if (map.mapPointObservationCount(id) <
                static_cast<std::size_t>(std::max(settings.minObserversAfterOutliers, 0)) ||
            badMapPoints.count(id) > 0) {
            map.removeMapPoint(id);
        }
    }
}

} // namespace slam
