#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/track_store_update.h"
#include "parameters/parameters.h"

#include "support/exception_message.h"
#include "visual_update_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using odometry::VisualUpdateTrackKind;

using update_test::VisualUpdateScene;

TEST(VisualUpdate, StopsAtTheAcceptedLimitWithoutRecordingTheLastTrack) {
    VisualUpdateScene s;
    s.parameters.core.visualUpdateMaxTracks = 0;
    s.start();
    s.frame();
    EXPECT_EQ(s.result.accepted, 5);
    EXPECT_EQ(s.result.considered, 5);
    EXPECT_EQ(s.used.size(), 4u);
    EXPECT_EQ(s.debug.tracks.size(), 5u);
    EXPECT_EQ(s.result.usedTriangulated.size(), 5u);
    for (const auto &track : s.used) EXPECT_EQ(track.kind, VisualUpdateTrackKind::TRIANGULATED);
    // The triangulated points are the scene's points.
    for (const auto &track : s.used)
        EXPECT_LT((track.point - s.scene.points[std::size_t(track.trackId)]).norm(), 1e-3) << track.trackId;
}

TEST(VisualUpdate, StopsAtTheTriangulationLimit) {
    VisualUpdateScene s;
    s.parameters.core.visualUpdateMaxAccepted = 0;
    s.parameters.core.visualUpdateMaxTracks = 7;
    s.start();
    s.frame();
    EXPECT_EQ(s.result.considered, 7);
    EXPECT_EQ(s.result.accepted, 7);
    EXPECT_EQ(s.used.size(), 6u);
}

TEST(VisualUpdate, PointsOutsideTheDistanceBoundsAreRejectedAndRemembered) {
    for (const auto &[minimum, maximum, accepted] :
         {std::tuple{0.25, 1e6, true}, std::tuple{9.0, 1e6, false}, std::tuple{0.25, 2.5, false}}) {
        VisualUpdateScene s;
        s.parameters.core.minTriangulationDistance = minimum;
        s.parameters.core.maxTriangulationDistance = maximum;
        s.parameters.core.visualUpdateDebugFlag = true;
        s.start();
        s.frame();
        EXPECT_EQ(s.result.accepted > 0, accepted) << minimum << " " << maximum;
        if (accepted) continue;
        EXPECT_EQ(s.result.considered, 10); // the triangulation limit
        EXPECT_EQ(s.result.rejectedIds.size(), 10u);
        for (const auto &d : s.debug.tracks) {
            EXPECT_EQ(d.modelStatus, std::uint8_t(odometry::MeasurementModelStatus::OUTSIDE_DISTANCE));
            EXPECT_FALSE(d.passed);
            EXPECT_TRUE(d.remembered);
        }
        // The same frame again: the remembered tracks are skipped.
        const std::vector<std::int32_t> first = s.result.rejectedIds;
        s.frame();
        for (std::int32_t id : s.result.rejectedIds) EXPECT_EQ(std::count(first.begin(), first.end(), id), 0) << id;
        EXPECT_GT(s.visualUpdate->statusCounts().cumulativeCounts().at(odometry::TRACK_PREVIOUSLY_REJECTED), 0);
    }
}

TEST(VisualUpdate, RejectedSetIsClearedOnceItHoldsMoreThanAThousandTracks) {
    VisualUpdateScene s(1100);
    s.parameters.core.minTriangulationDistance = 100.0; // every track fails
    s.parameters.core.visualUpdateMaxTracks = 0;
    s.start(4);
    ASSERT_GT(s.candidates.size(), 1000u);
    s.frame();
    EXPECT_GT(s.result.rejectedIds.size(), 1000u);
    EXPECT_EQ(s.visualUpdate->rejectedTrackCount(), 0u);

    VisualUpdateScene few;
    few.parameters.core.minTriangulationDistance = 100.0;
    few.parameters.core.visualUpdateMaxTracks = 0;
    few.start(4);
    few.frame();
    EXPECT_EQ(few.visualUpdate->rejectedTrackCount(), few.result.rejectedIds.size());
}

TEST(VisualUpdate, NoFrameFailsWithTheScalingMessage) {
    VisualUpdateScene s;
    s.start();
    for (const odometry::CameraFrameList &frames : {odometry::CameraFrameList{}, odometry::CameraFrameList{nullptr}}) {
        s.frames_ = frames;
        EXPECT_EQ(errorOf([&] { s.frame(); }), "Orvanta error: No frames to compute visual scaling factor.");
    }
}

TEST(VisualUpdate, TracksTooLongForTheBatchGoAloneAndFullBatchesGoAtTheEnd) {
    // Factor 0.01: a batch smaller than one track's rows, so each track is
    // applied alone, exactly as without stacking. Factor 1: one update of
    // all tracks at the end of the frame.
    std::vector<Eigen::VectorXd> states;
    for (const auto &[stacked, factor] : {std::pair{false, 1.0}, std::pair{true, 0.01}, std::pair{true, 1.0}}) {
        VisualUpdateScene s;
        s.scene.pixelNoise = 1.0;
        s.parameters.core.visualUpdateAlwaysBatched = stacked;
        s.parameters.core.visualUpdateBatchFactor = factor;
        s.start();
        const Eigen::VectorXd before = s.ekf->stateRef();
        s.frame();
        EXPECT_EQ(s.result.accepted, 5) << stacked << " " << factor;
        states.push_back(s.ekf->stateRef());
        EXPECT_NE(states.back(), before);
    }
    EXPECT_TRUE(states[0].isApprox(states[1], 1e-9));
    EXPECT_FALSE(states[0].isApprox(states[2], 1e-9));
}

TEST(VisualUpdate, ExactTracksLeaveTheExactStateInPlace) {
    for (bool stacked : {false, true}) {
        VisualUpdateScene s;
        s.parameters.core.visualUpdateAlwaysBatched = stacked;
        s.start();
        s.frame();
        EXPECT_EQ(s.result.accepted, 5);
        EXPECT_LT((s.ekf->position() - s.scene.position(s.t)).norm(), 1e-4) << stacked;
    }
}

TEST(VisualUpdate, WithoutTriangulatedTracksNothingIsUsed) {
    VisualUpdateScene s;
    s.parameters.core.visualUpdateDebugFlag = true;
    s.start();
    const Eigen::VectorXd before = s.ekf->stateRef();
    s.frame(false);
    EXPECT_EQ(s.result.considered, 0);
    EXPECT_EQ(s.ekf->stateRef(), before);
    // Considered but never classified: booked as "other".
    EXPECT_GT(s.visualUpdate->statusCounts().cumulativeCounts().at(odometry::TRACK_OTHER), 0);
}

TEST(VisualUpdate, ALandmarkWithANonFinitePointIsAGateRejection) {
    // With the gate off (negative gate noises) nothing but the residual
    // guard keeps the NaN from the filter update.
    for (const bool gate : {true, false}) {
        VisualUpdateScene s;
        s.parameters.core.stateExtraPointCount = 2;
        if (!gate) {
            s.parameters.core.visualUpdateNoisePixels = -1.0;
            s.parameters.core.visualUpdateSecondaryNoisePixels = -1.0;
        }
        s.start();
        const std::int32_t id = s.features.front().id;
        const int slot = s.store->assignSlot(id);
        ASSERT_GE(slot, 0);
        Eigen::VectorXd state = s.ekf->stateRef();
        state.segment<3>(s.ekf->pointEntryIndex(slot)).setConstant(std::numeric_limits<double>::quiet_NaN());
        s.ekf->setState(state);
        ASSERT_NO_THROW(s.frame()) << gate;
        ASSERT_FALSE(s.debug.tracks.empty());
        EXPECT_FALSE(s.debug.tracks.front().passed) << gate; // landmarks go first
        EXPECT_EQ(s.result.rejectedIds.front(), id);
        EXPECT_GT(s.result.accepted, 0) << "the other tracks still update, gate " << gate;
        const Eigen::Index core = s.ekf->pointEntryIndex(0);
        EXPECT_TRUE(s.ekf->stateRef().head(core).allFinite()) << gate;
    }
}

TEST(VisualUpdate, EveryGateRejectionWidensTheGatesOfTheFollowingTracks) {
    // Stacked, the filter changes only after the last track, so that every
    // track meets the same prior: its verdict under growing gates must be
    // the verdict of a fixed gate grown once per earlier rejection.
    const auto verdicts = [](double gatePixels, double growth) {
        VisualUpdateScene s;
        s.scene.pixelNoise = 1.0;
        s.parameters.core.visualUpdateAlwaysBatched = true;
        // A batch that holds all 20 tracks, whatever their order and length:
        // a full batch would update the filter before the last track.
        s.parameters.core.visualUpdateBatchFactor = 100;
        s.parameters.core.visualUpdateMaxAccepted = 0;
        s.parameters.core.visualUpdateMaxTracks = 20;
        s.parameters.core.visualUpdateDebugFlag = true;
        s.parameters.core.visualUpdateNoisePixels = gatePixels;
        s.parameters.core.visualUpdateRetryNoiseScale = growth;
        s.start();
        s.frame();
        std::vector<bool> passed;
        for (const auto &d : s.debug.tracks) passed.push_back(d.passed);
        return passed;
    };
    const double gate = 0.3;
    const std::vector<bool> growing = verdicts(gate, 1.1);
    std::vector<std::vector<bool>> fixed;
    std::size_t rejections = 0;
    for (std::size_t i = 0; i < growing.size(); ++i) {
        while (fixed.size() <= rejections) {
            fixed.push_back(verdicts(gate * std::pow(1.1, double(fixed.size())), 1.0));
            ASSERT_EQ(fixed.back().size(), growing.size());
        }
        EXPECT_EQ(growing[i], fixed[rejections][i]) << "track " << i << " after " << rejections;
        if (!growing[i]) ++rejections;
    }
    // The scene must reach the third gate (×1.21) and tell the gates apart.
    EXPECT_GE(rejections, 3u);
    EXPECT_NE(growing, fixed[0]);
}

TEST(VisualUpdate, AcceptedTracksBecomeStateLandmarksWhileSlotsAreFree) {
    using Mode = odometry::ParametersSlam::SlamVioUpdateMode;
    struct Case {
        int slots;
        bool allowNew;
        std::int32_t mode;
        int promoted;
    };
    for (const Case &c : {Case{2, true, Mode::MAP_POINTS, 2}, Case{0, true, Mode::MAP_POINTS, 0},
                          Case{2, false, Mode::MAP_POINTS, 0}, Case{2, true, Mode::TRAIL_POSE_UPDATE, 0}}) {
        VisualUpdateScene s;
        s.parameters.core.stateExtraPointCount = c.slots;
        s.parameters.slam.slamVioUpdateMode = c.mode;
        // Shuffled order: scored orders drop tracks of no new pixel motion,
        // which a landmark measured in the frame before may be.
        s.parameters.core.visualUpdateTrackScoring = 0;
        s.start();
        s.result = {};
        s.visualUpdate->update(*s.ekf, *s.store, s.frameInput(true, c.allowNew), s.used, s.result, nullptr);
        EXPECT_EQ(s.result.accepted, 5) << c.slots << " " << c.allowNew << " " << c.mode;
        int promoted = 0;
        for (std::size_t slot = 0; slot < s.store->slots().size(); ++slot) {
            const std::int32_t id = s.store->slots()[slot];
            if (id < 0) continue;
            ++promoted;
            // The landmark starts at its triangulated point, the scene's point.
            EXPECT_LT((s.ekf->pointEntry(int(slot)) - s.scene.points[std::size_t(id)]).norm(), 1e-3) << id;
        }
        EXPECT_EQ(promoted, c.promoted) << c.slots << " " << c.allowNew << " " << c.mode;
        if (promoted == 0) continue;
        // The next frame measures them as landmarks, ahead of the others.
        s.advance();
        s.features = s.scene.features(s.t);
        odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters,
                                            nullptr);
        s.frame();
        int landmarks = 0;
        for (const auto &track : s.used) landmarks += track.kind == VisualUpdateTrackKind::STATE_LANDMARK;
        EXPECT_EQ(landmarks, promoted);
    }
}

// A camera standing still gives its new one-camera tracks no parallax: their
// depth, even its sign, is the pixel noise's, so whether one passes flips
// between runs that differ by a rounding error. Left out while the tracker sees
// the camera still (unless the key keeps them); landmarks in the state stay.
TEST(VisualUpdate, AStillCameraLeavesOutNewTracksUnlessTheKeyKeepsThem) {
    struct Case {
        bool keepStillTriangulation;
        bool cameraStill;
        bool triangulated;
    };
    for (const Case &c : {Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            VisualUpdateScene s;
            s.scene = update_test::StaticScene(60, seed);
            s.scene.sway = 0.0;
            s.scene.accBias.setZero();
            s.scene.accNoise = s.scene.gyroNoise = 0.0;
            s.scene.pixelNoise = 0.3;
            s.parameters.core.visualUpdateStillTriangulation = c.keepStillTriangulation;
            s.start();
            const Eigen::VectorXd before = s.ekf->stateRef();
            odometry::VisualUpdateFrameInput input = s.frameInput();
            input.cameraStill = c.cameraStill;
            s.visualUpdate->update(*s.ekf, *s.store, input, s.used, s.result, nullptr);
            EXPECT_EQ(s.result.considered > 0, c.triangulated) << c.keepStillTriangulation << c.cameraStill << seed;
            if (!c.triangulated) EXPECT_EQ(s.ekf->stateRef(), before) << seed;
        }
    }
    // A landmark in the state is still measured by a still camera.
    VisualUpdateScene s;
    s.parameters.core.stateExtraPointCount = 2;
    s.parameters.core.visualUpdateTrackScoring = 0;
    s.parameters.core.visualUpdateStillTriangulation = false;
    s.start();
    s.frame();
    s.advance();
    s.features = s.scene.features(s.t);
    odometry::updateTrackStoreFromFrame(*s.store, s.features, s.output, s.candidates, s.frames_, s.parameters, nullptr);
    odometry::VisualUpdateFrameInput input = s.frameInput();
    input.cameraStill = true;
    s.result = {};
    s.visualUpdate->update(*s.ekf, *s.store, input, s.used, s.result, nullptr);
    EXPECT_GT(s.result.accepted, 0);
    EXPECT_FALSE(s.used.empty());
    for (const auto &track : s.used) EXPECT_EQ(track.kind, VisualUpdateTrackKind::STATE_LANDMARK);
}

} // namespace

TEST(VisualUpdate, ATrackWithALargeResidualIsWeighedByItsResidual) {
    // Exact tracks and an exact filter, but one track whose pixels creep off
    // its point: it passes the wide gate, and weighed at the update noise it
    // drags the pose away by itself. Weighed by its own residual it may move
    // the pose only a fraction as far; the exact tracks weigh the same.
    const auto run = [](bool stacked, double robustPixels, double drift) {
        VisualUpdateScene s(12);
        s.scene.driftingPoint = drift > 0 ? 0 : -1;
        s.scene.driftPixelsPerSecond = drift;
        s.parameters.core.visualUpdateAlwaysBatched = stacked;
        s.parameters.core.visualUpdateMaxAccepted = 0;
        s.parameters.core.visualUpdateMaxTracks = 0;
        s.parameters.core.visualUpdateBatchNoisePixels = 0.25;
        s.parameters.core.visualUpdateRobustRmsPixels = robustPixels;
        s.start();
        s.frame();
        const auto drifting = std::find_if(s.used.begin(), s.used.end(), [](const auto &t) { return t.trackId == 0; });
        EXPECT_TRUE(drift == 0 ||
                    (drifting != s.used.end() && drifting->kind == odometry::VisualUpdateTrackKind::TRIANGULATED))
            << stacked;
        return std::pair{s.ekf->stateRef().eval(), (s.ekf->position() - s.scene.position(s.t)).norm()};
    };
    for (const bool stacked : {false, true}) {
        const auto [plainState, plainMove] = run(stacked, -1.0, 20.0);
        const auto [robustState, robustMove] = run(stacked, 0.25, 20.0);
        EXPECT_GT(plainMove, 2e-3) << stacked;
        EXPECT_LT(robustMove, 0.3 * plainMove) << stacked;
        EXPECT_EQ(run(stacked, -1.0, 0.0).first, run(stacked, 0.25, 0.0).first) << stacked;
    }
}
