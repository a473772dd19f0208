// Tracks used once: which tracks a frame's update may take, and the tracks
// that ended since the last frame. Reusing a track's observations in several
// updates counts their errors (which are correlated over time) more than once;
// here every observation enters one update only.

#include "odometry/update/visual_update_implementation.h"

#include "odometry/records/pose_trail_tracks.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"

#include <algorithm>
#include <climits>

namespace odometry {
namespace {

// A feature record of an ended track, from its newest observation.
tracker::Feature endedFeature(int trackId, const PoseTrailTracks::TrackObservation &o, std::uint64_t birthKey) {
    tracker::Feature feature;
    feature.id = trackId;
    feature.birthKey = birthKey;
    for (int v = 0; v < 2; ++v) {
        feature.frameIndex[v] = o.cameraIndex[v];
        feature.status[v] = o.cameraIndex[v] >= 0 ? tracker::Feature::TRACKED : tracker::Feature::NO_VIEW;
        feature.point[v] = {float(o.views[v].pixel.x()), float(o.views[v].pixel.y())};
    }
    return feature;
}

} // namespace

const VisualUpdateFrameInput &VisualUpdateImplementation::trackOnceInput(const PoseTrailTracks &trackStore,
                                                                         const VisualUpdateFrameInput &input) {
    const std::vector<std::int32_t> &slots = trackStore.slots();
    const bool steady = isSteadyFlow(trackStore);
    work.onceCandidates.clear();
    for (std::size_t index : input.candidates) {
        const std::int32_t id = util::at(input.features, index).id;
        // A landmark's or map point's observations share no triangulation: they may enter every update.
        const bool known = std::find(slots.begin(), slots.end(), id) != slots.end() ||
                           input.slamTrackIndex.count(id) > 0;
        const bool ready = steady ? trackStore.oldestUnusedIndex(id) >= 0 : trackStore.isTrackDue(id);
        if (known || ready) work.onceCandidates.push_back(index);
    }
    work.onceFeatures = input.features;
    work.firstEnded = work.onceFeatures.size();
    trackStore.endedTracks(work.endedTracks);
    for (const auto &[id, observation] : work.endedTracks) {
        const auto key = birthKeys.find(id);
        work.onceCandidates.push_back(work.onceFeatures.size());
        work.onceFeatures.push_back(endedFeature(id, *observation, key == birthKeys.end() ? 0 : key->second));
    }
    nextBirthKeys.clear();
    for (const tracker::Feature &feature : input.features) nextBirthKeys[feature.id] = feature.birthKey;
    std::swap(birthKeys, nextBirthKeys);

    onceInput.emplace(input.frames, work.onceFeatures, work.onceCandidates, input.slamPoints, input.slamTrackIndex);
    onceInput->allowTriangulatedTracks = input.allowTriangulatedTracks;
    onceInput->allowNewLandmarks = input.allowNewLandmarks;
    onceInput->cameraStill = input.cameraStill;
    onceInput->referenceValue = input.referenceValue;
    return *onceInput;
}

bool VisualUpdateImplementation::isSteadyFlow(const PoseTrailTracks &trackStore) const {
    const auto &core = parameters.core;
    return trackStore.usesTracksOnce() && core.visualUpdateTrackOnceSpread && core.visualUpdateTrackOnceSteady;
}

void VisualUpdateImplementation::retireEndedTracks(PoseTrailTracks &trackStore, std::size_t reached) {
    // Only the ended tracks the frame left in its order (past `reached`)
    // wait; one the order does not hold (of no weight) would never be tried.
    work.waitingTracks.clear();
    for (std::size_t position = reached; position < work.order.size(); ++position) {
        const std::size_t index = work.order[position];
        if (index >= work.firstEnded) work.waitingTracks.push_back(util::at(work.onceFeatures, index).id);
    }
    const auto &waiting = work.waitingTracks;
    for (const auto &ended : work.endedTracks) {
        if (std::find(waiting.begin(), waiting.end(), ended.first) == waiting.end())
            trackStore.retireTrack(ended.first);
    }
    work.endedTracks.clear();
    work.firstEnded = SIZE_MAX;
}

const std::vector<double> &VisualUpdateImplementation::orderOldestFirst(const PoseTrailTracks &trackStore,
                                                                        const VisualUpdateFrameInput &input,
                                                                        const std::vector<double> &keys) {
    work.spreadAges.clear();
    for (std::size_t position = 0; position < work.order.size(); ++position) {
        const std::int32_t id = util::at(input.features, work.order[position]).id;
        // Landmarks keep their place in front.
        const int age = work.slotMap.count(id) ? INT_MAX : trackStore.oldestUnusedIndex(id);
        work.spreadAges.push_back({age, position});
    }
    std::stable_sort(work.spreadAges.begin(), work.spreadAges.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    work.spreadOrder.clear();
    work.spreadKeys.clear();
    for (const auto &[age, position] : work.spreadAges) {
        work.spreadOrder.push_back(work.order[position]);
        work.spreadKeys.push_back(util::at(keys, position));
    }
    std::swap(work.order, work.spreadOrder);
    return work.spreadKeys;
}

} // namespace odometry
