// Tracks used once (visualUpdateTrackOnce): each trail observation enters
// one visual update only, a track enters when it ends or when its unused
// observations reach the sparse part of the trail, and then with all of them.

#include "odometry/update/visual_update_diagnostics.h"

#include "visual_update_scene.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

using ObservationSet = std::set<std::pair<int, int>>; // (track id, frame number)

// Points of the scene end their tracks at different frames; every third
// point is seen to the end.
bool visibleAt(int trackId, int frame) { return trackId % 3 == 0 || frame < 8 + trackId % 30; }

void keepVisible(std::vector<tracker::Feature> &features, int frame) {
    std::vector<tracker::Feature> kept;
    for (const tracker::Feature &f : features)
        if (visibleAt(f.id, frame)) kept.push_back(f);
    features = kept;
}

// The (track, frame) observations of the store; `unusedOnly` leaves out the used ones.
ObservationSet storeObservations(const odometry::PoseTrailTracks &store, bool unusedOnly) {
    ObservationSet out;
    for (const odometry::PoseTrailTracks::Entry &e : store.entries())
        for (const auto &[id, o] : e.tracks)
            if (!unusedOnly || !o.used) out.insert({id, e.frameNumber});
    return out;
}

TEST(VisualUpdateTrackOnce, EveryObservationEntersOneUpdateAndEachTrackEntersWithAllItsUnusedObservations) {
    update_test::VisualUpdateScene s;
    s.parameters.core.visualUpdateTrackOnce = true;
    // Every due track is tried: no caps.
    s.parameters.core.visualUpdateMaxAccepted = 0;
    s.parameters.core.visualUpdateMaxTracks = 0;
    const int trailLength = s.parameters.core.cameraTrailLength;
    const int sparseStart = trailLength - s.parameters.core.trailSparseSlots - s.parameters.core.trailStrideSlots;
    s.start(0);

    ObservationSet usedSoFar;
    std::map<int, int> passes;
    int endedPasses = 0, duePasses = 0;
    for (int n = 1; n < 60; ++n) {
        s.advance();
        s.features = s.scene.features(s.t);
        keepVisible(s.features, n);
        odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters,
                                            nullptr);
        const ObservationSet unusedBefore = storeObservations(*s.store, true);
        std::set<int> current;
        for (const auto &[id, o] : s.store->entries().front().tracks) current.insert(id);
        // Ended tracks with enough unused observations to triangulate.
        std::map<int, int> endedUnused;
        for (const auto &[id, frame] : unusedBefore)
            if (!current.count(id)) ++endedUnused[id];

        s.frame();
        std::set<int> passedNow;
        for (const odometry::VisualUpdateTrackDebug &d : s.debug.tracks) {
            if (!d.passed) continue;
            passedNow.insert(d.trackId);
            ++passes[d.trackId];
            ObservationSet taken;
            int oldestIndex = 0;
            for (std::size_t k = 0; 2 * k < d.measuredSameCamera.size(); ++k) {
                if (d.measuredSameCamera[2 * k] == 0.0) continue;
                taken.insert({d.trackId, s.store->frameNumberAt(int(k))});
                oldestIndex = int(k);
            }
            for (const auto &o : taken) EXPECT_TRUE(usedSoFar.insert(o).second) << "used twice: track " << o.first;
            // All the track's unused observations, none fewer.
            for (const auto &o : unusedBefore)
                if (o.first == d.trackId) EXPECT_TRUE(taken.count(o)) << "left out: track " << d.trackId;
            if (current.count(d.trackId)) {
                // A track still seen enters only once its unused observations reach the sparse part.
                EXPECT_GE(oldestIndex, sparseStart) << "track " << d.trackId << " at frame " << n;
                ++duePasses;
            } else {
                ++endedPasses;
            }
        }
        for (const auto &[id, count] : endedUnused)
            if (count >= s.parameters.core.visualUpdateMinTrackLength)
                EXPECT_TRUE(passedNow.count(id)) << "ended track " << id << " not used at frame " << n;
    }
    // An ended track is dropped from the store by the next frame.
    s.advance();
    s.features = s.scene.features(s.t);
    keepVisible(s.features, 60);
    odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters, nullptr);
    for (const auto &[id, frame] : storeObservations(*s.store, false)) EXPECT_TRUE(visibleAt(id, 60)) << id;

    EXPECT_GT(endedPasses, 10);
    EXPECT_GT(duePasses, 10);
    // The tracks seen to the end enter again with their new observations.
    int repeated = 0;
    for (const auto &[id, count] : passes) repeated += count > 1;
    EXPECT_GT(repeated, 5);
}

} // namespace
