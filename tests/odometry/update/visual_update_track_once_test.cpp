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

// The scene's next frame, with the points `visibleAt` hides left out, into
// the track store. With `outliers`, every tenth track is seen far off its
// point on every fourth frame, which the gate turns away.
void nextFrame(update_test::VisualUpdateScene &s, int frame, bool outliers = false) {
    s.advance();
    s.features = s.scene.features(s.t);
    keepVisible(s.features, frame);
    if (outliers && frame % 4 == 0)
        for (tracker::Feature &f : s.features)
            if (f.id % 10 == 5) f.point[0].x += 40.0f;
    odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters, nullptr);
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
        nextFrame(s, n);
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
    nextFrame(s, 60);
    for (const auto &[id, frame] : storeObservations(*s.store, false)) EXPECT_TRUE(visibleAt(id, 60)) << id;

    EXPECT_GT(endedPasses, 10);
    EXPECT_GT(duePasses, 10);
    // The tracks seen to the end enter again with their new observations.
    int repeated = 0;
    for (const auto &[id, count] : passes) repeated += count > 1;
    EXPECT_GT(repeated, 5);
}

} // namespace

namespace {

// The oldest unused observation's trail index of every track with one, and
// the number of its unused observations.
std::map<int, int> oldestUnused(const odometry::PoseTrailTracks &store, std::map<int, int> &unusedCount) {
    std::map<int, int> out;
    unusedCount.clear();
    for (int i = 0; i < int(store.entryCount()); ++i) {
        for (const auto &[id, o] : store.entry(i).tracks) {
            if (o.used) continue;
            out[id] = i;
            ++unusedCount[id];
        }
    }
    return out;
}

// A steady flow: every track with unused observations may enter, the oldest
// first, and each frame's update stops once it has taken as many
// observations as the newest frame brought; what it leaves, ended tracks
// included, waits for later frames rather than being lost.
TEST(VisualUpdateTrackOnce, SteadyFlowTakesTheOldestFirstUpToTheNewestFramesShare) {
    update_test::VisualUpdateScene s;
    s.parameters.core.visualUpdateTrackOnce = true;
    s.parameters.core.visualUpdateTrackOnceSpread = true;
    s.parameters.core.visualUpdateTrackOnceSteady = true;
    s.parameters.core.visualUpdateMaxAccepted = 0;
    s.parameters.core.visualUpdateMaxTracks = 0;
    const int minLength = s.parameters.core.visualUpdateMinTrackLength;
    s.start(0);

    ObservationSet usedSoFar;
    std::set<int> endedWaiting;
    int stoppedAtShare = 0, endedLater = 0;
    for (int n = 1; n < 60; ++n) {
        nextFrame(s, n);
        std::map<int, int> unusedCount;
        const std::map<int, int> before = oldestUnused(*s.store, unusedCount);
        const int share = int(s.store->entry(0).tracks.size()); // one view each
        s.frame();

        std::set<int> tried;
        int oldestLeft = -1, youngestTried = 1 << 30, taken = 0, lastTaken = 0;
        for (const odometry::VisualUpdateTrackDebug &d : s.debug.tracks) {
            // Landmarks enter every update, ahead of the rest.
            const auto it = before.find(d.trackId);
            if (it == before.end()) continue;
            tried.insert(d.trackId);
            youngestTried = std::min(youngestTried, it->second);
            if (!d.passed) continue;
            lastTaken = 0;
            for (std::size_t k = 0; 2 * k < d.measuredSameCamera.size(); ++k) {
                if (d.measuredSameCamera[2 * k] == 0.0) continue;
                EXPECT_TRUE(usedSoFar.insert({d.trackId, s.store->frameNumberAt(int(k))}).second)
                    << "used twice: track " << d.trackId;
                ++lastTaken;
            }
            taken += lastTaken;
        }
        for (const auto &[id, index] : before)
            if (!tried.count(id) && unusedCount.at(id) >= minLength) oldestLeft = std::max(oldestLeft, index);
        // Nothing left behind (long enough to triangulate) is older than what was taken.
        if (!tried.empty()) EXPECT_LE(oldestLeft, youngestTried) << "frame " << n;
        // The update stops at the newest frame's share, not before, unless it ran out of tracks.
        EXPECT_LT(taken - lastTaken, share) << "frame " << n;
        if (oldestLeft >= 0 && !s.debug.tracks.empty() && s.debug.tracks.back().passed) {
            EXPECT_GE(taken, share) << "frame " << n;
            ++stoppedAtShare;
        }
        // Ended tracks left for later are still in the store and enter later.
        for (int id : tried) endedLater += endedWaiting.erase(id) > 0;
        for (const auto &[id, index] : before)
            if (!tried.count(id) && unusedCount.at(id) >= minLength && !s.store->entry(0).tracks.contains(id))
                endedWaiting.insert(id);
    }
    EXPECT_GT(stoppedAtShare, 10);
    EXPECT_GT(endedLater, 3);
}

} // namespace

namespace {

// With visualUpdateTrackOnceSteadyShare the frame's budget counts every
// track it tries, passed or not, a failed track's observations are spent
// like a passed one's, and the track that reaches the budget enters weighed
// by the part of it that fits: the frame's update carries the budget
// exactly, not the budget plus whatever part of a whole track overshoots it,
// and neither where the budget ends nor what later frames find left hangs on
// a gate's verdict.
TEST(VisualUpdateTrackOnce, SteadyShareTheTrackAtTheCutEntersWithThePartThatFits) {
    update_test::VisualUpdateScene s;
    s.parameters.core.visualUpdateTrackOnce = true;
    s.parameters.core.visualUpdateTrackOnceSpread = true;
    s.parameters.core.visualUpdateTrackOnceSteady = true;
    s.parameters.core.visualUpdateTrackOnceSteadyShare = true;
    s.parameters.core.visualUpdateMaxAccepted = 0;
    s.parameters.core.visualUpdateMaxTracks = 0;
    s.start(0);

    ObservationSet triedSoFar;
    int cutInPart = 0, failedCounted = 0;
    for (int n = 1; n < 60; ++n) {
        nextFrame(s, n, true);
        std::map<int, int> unusedCount;
        const std::map<int, int> before = oldestUnused(*s.store, unusedCount);
        const double budget = double(s.store->entry(0).tracks.size()); // one view each
        s.frame();

        // The budget's use: a passed track's observations times its share, a failed track's all.
        double carried = 0;
        int partial = 0;
        for (std::size_t i = 0; i < s.debug.tracks.size(); ++i) {
            const odometry::VisualUpdateTrackDebug &d = s.debug.tracks[i];
            if (!before.count(d.trackId)) {
                EXPECT_EQ(d.share, 1.0) << "a landmark is not cut, track " << d.trackId;
                continue;
            }
            int observations = 0;
            for (std::size_t k = 0; 2 * k < d.measuredSameCamera.size(); ++k) {
                if (d.measuredSameCamera[2 * k] == 0.0) continue;
                ++observations;
                EXPECT_TRUE(triedSoFar.insert({d.trackId, s.store->frameNumberAt(int(k))}).second)
                    << "tried twice: track " << d.trackId << " at frame " << n;
            }
            if (!d.passed) {
                EXPECT_EQ(d.share, 1.0);
                carried += observations;
                failedCounted += observations > 0;
                continue;
            }
            EXPECT_GT(d.share, 0.0) << "frame " << n;
            EXPECT_LE(d.share, 1.0) << "frame " << n;
            if (d.share < 1.0) {
                ++partial;
                // Only the track at the cut, and the frame stops there.
                EXPECT_EQ(i + 1, s.debug.tracks.size()) << "frame " << n;
            }
            carried += d.share * observations;
        }
        EXPECT_LE(partial, 1) << "frame " << n;
        if (partial == 1) {
            EXPECT_NEAR(carried, budget, 1e-9) << "frame " << n;
            ++cutInPart;
        }
    }
    EXPECT_GT(cutInPart, 10);
    EXPECT_GT(failedCounted, 0);
}

} // namespace
