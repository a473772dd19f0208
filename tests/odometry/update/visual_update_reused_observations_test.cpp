// Observations a track reuses across visual updates (its anchor): the store
// counts the updates each observation has entered, which is what weighs a
// reused one down.

#include "odometry/update/visual_update_diagnostics.h"

#include "visual_update_scene.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

using Observation = std::pair<int, int>; // (track id, frame number)

// Over many frames of the default selection (the new observations with the
// track's oldest as anchor), each stored observation's count equals the
// number of accepted updates it was measured in, so the oldest of a track
// counts every pass of the track and a new one a single pass.
TEST(VisualUpdateReusedObservations, EachObservationCountsTheUpdatesItWasMeasuredIn) {
    update_test::VisualUpdateScene s;
    s.parameters.core.visualUpdateReuseInflation = 1.0;
    // A few tracks a frame, so that tracks enter at different intervals.
    s.parameters.core.visualUpdateMaxAccepted = 8;
    s.start(0);

    std::map<Observation, int> measuredIn;
    int reusedSeen = 0;
    for (int n = 1; n < 40; ++n) {
        s.advance();
        s.features = s.scene.features(s.t);
        odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters,
                                            nullptr);
        s.frame();
        for (const odometry::VisualUpdateTrackDebug &d : s.debug.tracks) {
            if (!d.passed) continue;
            for (std::size_t k = 0; 2 * k < d.measuredSameCamera.size(); ++k)
                if (d.measuredSameCamera[2 * k] != 0.0) ++measuredIn[{d.trackId, s.store->frameNumberAt(int(k))}];
        }
        for (const odometry::PoseTrailTracks::Entry &e : s.store->entries()) {
            for (const auto &[id, o] : e.tracks) {
                const auto it = measuredIn.find({id, e.frameNumber});
                const int expected = it == measuredIn.end() ? 0 : it->second;
                EXPECT_EQ(int(o.updates), expected) << "track " << id << " frame " << e.frameNumber << " at " << n;
                reusedSeen += o.updates > 1;
            }
        }
    }
    // The scene does reuse anchors, many times over.
    EXPECT_GT(reusedSeen, 100);
}

} // namespace
