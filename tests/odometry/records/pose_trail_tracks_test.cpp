/*
 * Checks a sliding trail of camera frames and the feature tracks seen in them. Helpers fill a
 * store by calling `addFrame` and then writing observations into `newestEntry`, so entry 0 is the
 * latest frame and older ones move to higher indices. The tests then follow which entry is dropped
 * when the trail is full, which observations are selected for a track and marked used, and how
 * depth, motion and measurements are read back. The expected numbers rest on default-constructed
 * parameters unless a test changes a setting, so changing those defaults can break them.
 */
#include "odometry/records/pose_trail_tracks.h"

#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using odometry::PoseTrailTracks;
using Observation = PoseTrailTracks::TrackObservation;
using Pair = PoseTrailTracks::EntryCameraPair;

// The 21-entry trail, the first regular drop at entry 16 and the 0.75 sample fraction that later
// tests count on all come from here.
PoseTrailTracks::Settings defaults() { return PoseTrailTracks::Settings::from(odometry::Parameters()); }

// A camera index of -1 marks the second view as absent, so the observation counts for camera 0
// only.
Observation monoObservation() {
    Observation o;
    o.cameraIndex = {0, -1};
    return o;
}

// A new newest entry that sees the given tracks in camera 0.
void addFrameWith(PoseTrailTracks &store, int frameNumber, double time, std::initializer_list<int> ids) {
    // The frame has to be added first, because `newestEntry` then refers to the entry that should
    // receive the tracks. The one time value serves as both of the frame's times.
    store.addFrame(frameNumber, time, time);
    for (int id : ids) store.newestEntry().tracks[id] = monoObservation();
}

// n entries, frame numbers 0 .. n-1 from the oldest, each seeing track 1
// unless `seesTrack` says otherwise for its frame number.
PoseTrailTracks storeWithTrack(int n, PoseTrailTracks::Settings settings = defaults(),
                               const std::function<bool(int)> &seesTrack = nullptr) {
    // Frame i ends up at entry n - 1 - i. With n = 21, frame 4 is entry 16 and frame 17 is entry
    // 3, a conversion the drop tests use repeatedly.
    PoseTrailTracks store(settings);
    for (int i = 0; i < n; ++i) {
        // An empty std::function tests as false, so leaving the argument out gives track 1 to all
        // frames.
        if (!seesTrack || seesTrack(i)) {
            addFrameWith(store, i, 0.1 * i, {1});
        } else {
            // The entry exists but has no tracks, which is the state the gap rule reacts to.
            store.addFrame(i, 0.1 * i, 0.1 * i);
        }
    }
    return store;
}

// Adds `count` frames to the store and collects the entry index that `addFrame` returns for each.
// An index counts entries as they stood before the new frame was put in, so on a fresh 21-entry
// store 16 means frame 4.
std::vector<int> nextDrops(PoseTrailTracks &store, int count) {
    std::vector<int> dropped;
    for (int i = 0; i < count; ++i) {
        // Numbering continues from the newest entry, so the helper can be called on a store of any
        // length that has at least one entry.
        const int frame = store.frameNumberAt(0) + 1;
        dropped.push_back(store.addFrame(frame, 0.1 * frame, 0.1 * frame));
        // Without a track the new entry would itself be an empty one, and a later call could then
        // drop by the gap rule instead of the regular pattern.
        store.newestEntry().tracks[1] = monoObservation();
    }
    return dropped;
}

// The expected index is 16 plus the number of times 2 divides a counter that starts at 1. Counter
// 1 gives 16, counter 2 gives 17, counter 4 gives 18, counter 8 gives 19 and counter 16 gives 20.
// Entry 16 therefore goes at every second frame, while the oldest entry goes only once in sixteen.
TEST(PoseTrailTracksTest, DefaultDropSequenceThinsTheOldestSlotsByPowersOfTwo) {
    PoseTrailTracks store(defaults());
    // The 21 calls fill the trail without dropping. They return 20, the same value as a real drop
    // of entry 20, so the return value alone does not tell the two apart.
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(store.addFrame(i, i, i), 20) << "nothing dropped before the trail is full";
    PoseTrailTracks filled = storeWithTrack(21);
    const std::vector<int> expected{16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20, 16, 17};
    EXPECT_EQ(nextDrops(filled, static_cast<int>(expected.size())), expected);
    EXPECT_EQ(filled.entryCount(), 21u);
}

TEST(PoseTrailTracksTest, AnEmptyEntryIsDroppedFirstWithoutAdvancingTheCounter) {
    // Frame 17 of 0 .. 20 sits at entry 3 and saw nothing: the oldest
    // droppable entry goes instead of the regular one.
    PoseTrailTracks withGap = storeWithTrack(21, defaults(), [](int frame) { return frame != 17; });
    ASSERT_TRUE(withGap.entry(3).tracks.empty());
    // The drop is entry 20, which is frame 0, and not the empty entry 3 itself. The next line
    // confirms this by looking up frame 0.
    EXPECT_EQ(nextDrops(withGap, 1), std::vector<int>{20});
    EXPECT_EQ(withGap.indexOfFrame(0), -1);

    // With the gap rule off, the same empty entry has no influence and counter 1 picks entry 16 as
    // usual.
    PoseTrailTracks::Settings noGapRule = defaults();
    noGapRule.disableGapRule = true;
    PoseTrailTracks ignored = storeWithTrack(21, noGapRule, [](int frame) { return frame != 17; });
    EXPECT_EQ(nextDrops(ignored, 1), std::vector<int>{16});

    // The oldest frame saw nothing: it goes, and the regular pattern then
    // starts from its beginning.
    PoseTrailTracks oldestEmpty = storeWithTrack(21, defaults(), [](int frame) { return frame != 0; });
    // The first drop comes from the gap rule and leaves the counter alone, so the two that follow
    // are the pattern's first values, 16 and 17. Had the counter advanced, they would have been 17
    // and 16.
    EXPECT_EQ(nextDrops(oldestEmpty, 3), (std::vector<int>{20, 16, 17}));
}

// A held entry makes the counter move on until it points at one that may go. Here counters 1, 2
// and 3 are skipped and counter 4 gives entry 18, which is frame 2.
TEST(PoseTrailTracksTest, HeldFramesAreNotDroppedUntilReleased) {
    PoseTrailTracks store = storeWithTrack(21);
    // Entry 16 is frame 4; entry 17 is frame 3.
    store.holdFrame(4);
    // Frame 9 lies between the two smaller numbers in hold order, which is what lets the release
    // check below tell a prefix from a filter.
    store.holdFrame(9);
    store.holdFrame(3);
    // Counter 1 and 3 point at entry 16, counter 2 at entry 17, both held.
    EXPECT_EQ(nextDrops(store, 1), std::vector<int>{18});
    EXPECT_NE(store.indexOfFrame(4), -1);
    // Held frames are kept in the order they were held, 4, 9, 3. Release walks from the front,
    // removes 4 and stops at 9, so frame 3 stays held although it is below 5.
    store.releaseHeldFrames(5);
    EXPECT_EQ(store.heldFrames(), (std::vector<int>{9, 3})) << "release stops at the first frame of 5 or more";
}

TEST(PoseTrailTracksTest, SlamReferencedFramesAreKeptOnlyWhenSlamCorrectsTheFilter) {
    for (bool corrections : {false, true}) {
        PoseTrailTracks::Settings settings = defaults();
        // The setting decides whether the referenced list counts at all. When it does, frame 4 at
        // entry 16 is protected and counter 2 gives entry 17; otherwise entry 16 is dropped as if
        // no list had been set.
        settings.slamReferencesFrames = corrections;
        PoseTrailTracks store = storeWithTrack(21, settings);
        store.setSlamReferencedFrames({4});
        EXPECT_EQ(nextDrops(store, 1), std::vector<int>{corrections ? 17 : 16}) << corrections;
    }
}

// Holding cannot make the trail grow: when no entry is free to go, entry 16 is dropped even though
// its frame is held, and the size stays at 21.
TEST(PoseTrailTracksTest, EveryEntryHeldStillDropsTheRecentPart) {
    PoseTrailTracks store = storeWithTrack(21);
    for (int frame = 0; frame <= 20; ++frame) store.holdFrame(frame);
    EXPECT_EQ(nextDrops(store, 1), std::vector<int>{16});
    EXPECT_EQ(store.entryCount(), 21u);
}

// Three of four follows from the sample fraction, 0.75 x 4 = 3. The result is ordered from newest
// to oldest whatever order the draw had.
TEST(PoseTrailTracksTest, RandomSelectionDrawsThreeOfFourAndAlwaysKeepsTheNewestEntry) {
    PoseTrailTracks store = storeWithTrack(4);
    // One generator with a fixed seed runs through all rounds, so the draws vary between rounds
    // but repeat from run to run.
    std::mt19937 generator(5);
    for (int round = 0; round < 50; ++round) {
        std::vector<Pair> pairs;
        // A starting value that no selection here can produce shows that the call writes the count
        // itself.
        std::size_t count = 99;
        EXPECT_EQ(store.selectTracks(1, pairs, 2, generator, false, count), 2);
        ASSERT_EQ(pairs.size(), 3u);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(pairs[0].poseNumber, 0);
        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                                   [](const Pair &a, const Pair &b) { return a.poseNumber < b.poseNumber; }));
        // `is_sorted` accepts equal neighbours, so this strict comparison is what rules out the
        // same entry being drawn twice.
        EXPECT_LT(pairs[1].poseNumber, pairs[2].poseNumber);
    }
    // With a single observation there is nothing to sample from, and the newest entry is still
    // returned.
    PoseTrailTracks single = storeWithTrack(1);
    std::vector<Pair> pairs;
    std::size_t count = 0;
    single.selectTracks(1, pairs, 2, generator, false, count);
    EXPECT_EQ(pairs.size(), 1u);
}

TEST(PoseTrailTracksTest, SelectionModesAndUsedFlags) {
    PoseTrailTracks store = storeWithTrack(4);
    std::mt19937 generator(1);
    std::vector<Pair> pairs;
    std::size_t count = 0;
    // With no pairs and mode 0 the whole track is marked used, as the next selection shows: only
    // the oldest observation, entry 3, is left.
    store.setTrackUsed(1, {}, 0);
    store.selectTracks(1, pairs, 0, generator, false, count);
    ASSERT_EQ(pairs.size(), 1u) << "mode 0 keeps the oldest observation even when used";
    EXPECT_EQ(pairs[0].poseNumber, 3);
    // Mode 1 ignores the used flags and lists all four observations.
    store.selectTracks(1, pairs, 1, generator, false, count);
    EXPECT_EQ(pairs.size(), 4u);
    try {
        // Modes beyond 2 are refused. `FAIL` on the next line is reached only if the call returns,
        // and the try block is there so that the message text can be compared.
        store.selectTracks(1, pairs, 3, generator, false, count);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Orvanta error: x:167");
    }
}

// Which trail entries a track used once selects when it enters again: three
// entries spent by an update, then two new ones (entry 0 the newest).
TEST(PoseTrailTracksTest, ATrackEnteringAgainTakesItsNewObservationsAndTheConfiguredAnchor) {
    struct Case {
        const char *name;
        bool anchor;
        std::vector<int> firstEntries;
        std::vector<int> againEntries;
        // Zero means no age limit: the second case leaves it at zero and still gets entry 4 as its
        // anchor.
        int anchorMaxAge = 0;
    };
    // Frames 0 .. 4 in entries 4 .. 0: an age limit moves the anchor to the
    // oldest observation within it, or leaves only new ones.
    const std::vector<Case> cases = {
        {"no anchor", false, {0, 1, 2}, {0, 1}},
        {"oldest observation as anchor", true, {0, 1, 2}, {0, 1, 4}},
        {"anchor within a longer age limit", true, {0, 1, 2}, {0, 1, 4}, 10},
        {"anchor at the age limit", true, {0, 1, 2}, {0, 1, 3}, 3},
        {"age limit within the new observations", true, {0, 1, 2}, {0, 1}, 1},
    };
    for (const Case &c : cases) {
        PoseTrailTracks::Settings settings = defaults();
        settings.trackOnce = true;
        settings.trackOnceAnchor = c.anchor;
        settings.anchorMaxAge = c.anchorMaxAge;
        PoseTrailTracks store = storeWithTrack(3, settings);
        std::mt19937 generator(1);
        std::vector<Pair> pairs;
        std::size_t count = 0;
        // Captures `pairs` by reference, so each call reads the selection made last.
        const auto entries = [&pairs] {
            std::vector<int> out;
            for (const Pair &pair : pairs) out.push_back(pair.poseNumber);
            return out;
        };
        store.selectTracks(1, pairs, 0, generator, false, count);
        EXPECT_EQ(entries(), c.firstEntries) << c.name;
        // Pairs name entries by position, so they must be marked before the next frames are added.
        // Two more frames would move these observations from entries 0, 1, 2 to 2, 3, 4.
        store.setTrackUsed(1, pairs, 0);
        addFrameWith(store, 3, 0.3, {1});
        addFrameWith(store, 4, 0.4, {1});
        store.selectTracks(1, pairs, 0, generator, false, count);
        EXPECT_EQ(entries(), c.againEntries) << c.name;
    }
}

TEST(PoseTrailTracksTest, StereoSelectionListsBothViewsWhenEveryEntryHasThem) {
    PoseTrailTracks store(defaults());
    for (int i = 0; i < 3; ++i) {
        store.addFrame(i, i, i);
        Observation o;
        o.cameraIndex = {0, 1};
        store.newestEntry().tracks[5] = o;
    }
    std::mt19937 generator(1);
    std::vector<Pair> pairs;
    std::size_t count = 0;
    // The return value tells the layouts apart: 1 when both views are listed, 2 when only one is.
    // Three entries with two views give six pairs.
    EXPECT_EQ(store.selectTracks(5, pairs, 1, generator, true, count), 1);
    ASSERT_EQ(pairs.size(), 6u);
    // The list is grouped by camera, with the three entries of camera 0 first and those of camera
    // 1 from index 3.
    EXPECT_EQ(pairs[0].cameraIndex, 0u);
    EXPECT_EQ(pairs[3].cameraIndex, 1u);
    // One missing second view is enough to drop camera 1 for the whole track, leaving three pairs.
    store.newestEntry().tracks[5].cameraIndex[1] = -1;
    EXPECT_EQ(store.selectTracks(5, pairs, 1, generator, true, count), 2);
    EXPECT_EQ(pairs.size(), 3u);
}

TEST(PoseTrailTracksTest, DepthQueries) {
    PoseTrailTracks store(defaults());
    store.addFrame(0, 0, 0);
    // The point is stored as x/z, y/z and 1/z. Reading it back divides by the last part, so (0.1,
    // -0.2, 0.5) becomes (0.2, -0.4, 2.0) with depth 2.
    store.newestEntry().tracks[1].inverseDepthPoint = Eigen::Vector3d(0.1, -0.2, 0.5);
    store.newestEntry().tracks[1].cameraIndex = {1, -1};
    store.addFrame(1, 1, 1);
    store.addFrame(2, 2, 2);
    store.newestEntry().tracks[2].inverseDepthPoint = Eigen::Vector3d(0, 0, 0.25);
    EXPECT_FLOAT_EQ(store.trackDepth(2), 4.0f);
    // `trackDepth` looks at the newest entry alone. Track 1 was seen only in the oldest one, so
    // the answer is -1.
    EXPECT_FLOAT_EQ(store.trackDepth(1), -1.0f);

    int index = -1, camera = -1;
    Eigen::Vector3d point;
    // Entry 0 lacks track 1 and is passed over; entry 1 lacks it and ends the scan.
    EXPECT_FALSE(store.findTrackDepth(1, index, camera, point));
    EXPECT_EQ(index, 1);
    // Starting the scan at entry 2 goes straight to the frame that has the track, and the camera
    // comes from that observation's first view.
    EXPECT_TRUE(store.findTrackDepth(1, index, camera, point, 2));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(camera, 1);
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, -0.4, 2.0)));
    // An end beyond the trail is cut to it rather than read past.
    EXPECT_TRUE(store.findTrackDepth(1, index, camera, point, 2, 50));
}

TEST(PoseTrailTracksTest, NearestEntries) {
    PoseTrailTracks store(defaults());
    store.addFrame(0, 1.0, 1.0);
    store.addFrame(1, 2.0, 2.0);
    // Frame 1 at time 2.0 is entry 0 and frame 0 at time 1.0 is entry 1, so a smaller time means a
    // larger index.
    EXPECT_EQ(store.nearestFrameIndex(1.5), 0) << "ties go to the newer entry";
    EXPECT_EQ(store.nearestFrameIndex(1.1), 1);
    // Time 0.5 lies before the oldest frame. The index 0 that comes with false is no match, as the
    // empty trail below returns the same pair.
    EXPECT_EQ(store.nearestEntryWithin(0.5), std::make_pair(false, 0));
    EXPECT_EQ(store.nearestEntryWithin(1.2), std::make_pair(true, 1));
    EXPECT_EQ(PoseTrailTracks(defaults()).nearestEntryWithin(1.0), std::make_pair(false, 0));
}

TEST(PoseTrailTracksTest, MotionAndRollingShutterCorrection) {
    struct Case {
        double readoutTime;
        double fraction;
        double correctedX;
    };
    // The velocity is (0.12 - 0.10) / 0.1 = 0.2. The second case moves the point back to
    // mid-readout: 0.12 - 0.2 x 0.03 x (1.0 - 0.5) = 0.117. Both frames share one readout
    // fraction, so the interval stays 0.1 s.
    for (const Case &c : {Case{0.0, 0.5, 0.12}, Case{0.03, 1.0, 0.117}}) {
        PoseTrailTracks store(defaults());
        store.addFrame(0, 1.0, 1.0);
        Observation o = monoObservation();
        o.views[0].observed = o.views[0].corrected = Eigen::Vector2d(0.10, 0.0);
        o.views[0].readoutFraction = c.fraction;
        store.newestEntry().tracks[1] = o;
        store.addFrame(1, 1.1, 1.1);
        o.views[0].observed = o.views[0].corrected = Eigen::Vector2d(0.12, 0.0);
        store.newestEntry().tracks[1] = o;
        std::vector<PoseTrailTracks::MotionRecord> debug;
        store.updateTrackMotion(1, c.readoutTime, &debug);
        EXPECT_NEAR(store.entry(0).tracks.at(1).views[0].velocity.x(), 0.2, 1e-12);
        // The older entry receives the velocity too, although it has no earlier observation to
        // derive one from.
        EXPECT_NEAR(store.entry(1).tracks.at(1).views[0].velocity.x(), 0.2, 1e-12);
        EXPECT_NEAR(store.entry(0).tracks.at(1).views[0].corrected.x(), c.correctedX, 1e-12);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_NEAR(debug[0][2], c.correctedX, 1e-12);
    }
}

TEST(PoseTrailTracksTest, ForgetCameraAndPruning) {
    PoseTrailTracks store(defaults());
    store.addFrame(0, 0, 0);
    Observation stereo;
    stereo.cameraIndex = {0, 1};
    stereo.triangulated = true;
    Observation second;
    second.cameraIndex = {1, -1};
    store.newestEntry().tracks[1] = stereo;
    store.newestEntry().tracks[2] = second;
    // Track 2 was seen by camera 1 alone and disappears. Track 1 keeps its camera 0 view but loses
    // the triangulated flag, since that result needed both views.
    store.forgetCamera(1);
    ASSERT_EQ(store.entry(0).tracks.size(), 1u);
    EXPECT_EQ(store.entry(0).tracks.at(1).cameraIndex[1], -1);
    EXPECT_FALSE(store.entry(0).tracks.at(1).triangulated);

    for (bool partial : {false, true}) {
        PoseTrailTracks::Settings settings = defaults();
        settings.allowPartialFrameSets = partial;
        settings.slotCount = 2;
        PoseTrailTracks trail = storeWithTrack(4, settings);
        addFrameWith(trail, 4, 0.4, {2});
        EXPECT_EQ(trail.assignSlot(1), 0);
        EXPECT_EQ(trail.assignSlot(2), 1);
        // Both slots are taken, so a third track gets -1 instead of pushing another one out.
        EXPECT_EQ(trail.assignSlot(3), -1);
        // Tracks missing from entry 0 give up their slots: track 1 does, track 2 does not. Their
        // older observations are erased as well unless partial frame sets are allowed.
        trail.pruneTracks(true);
        EXPECT_EQ(trail.slots(), (std::vector<std::int32_t>{-1, 2}));
        EXPECT_EQ(trail.entry(1).tracks.empty(), !partial) << "track 1 is not in entry 0";
        // Passing false clears the slots of tracks that are still visible too, while entry 0 keeps
        // its observations.
        trail.pruneTracks(false);
        EXPECT_EQ(trail.slots(), (std::vector<std::int32_t>{-1, -1}));
        for (int i = 1; i < 5; ++i) EXPECT_EQ(trail.entry(i).tracks.empty(), !partial) << i;
        EXPECT_FALSE(trail.entry(0).tracks.empty());
    }
}

TEST(PoseTrailTracksTest, MeasurementsAndStereoStatesOfSelectedPairs) {
    PoseTrailTracks store(defaults());
    for (int i = 0; i < 2; ++i) {
        store.addFrame(i, i, i);
        Observation o;
        o.cameraIndex = {0, 1};
        o.views[0].corrected = Eigen::Vector2d(i, 10);
        o.views[1].corrected = Eigen::Vector2d(i, 20);
        o.triangulated = i == 1;
        o.inverseDepthPoint = Eigen::Vector3d(0.1, 0.2, 0.3);
        o.pointJacobians.setConstant(2.0);
        o.pointMatrix.setIdentity();
        store.newestEntry().tracks[4] = o;
    }
    // The pairs take view 0 of entry 0, which is frame 1, and view 1 of entry 1, which is frame 0.
    // The stacked vector is therefore (1, 10) followed by (0, 20).
    const std::vector<Pair> pairs{{0, 0}, {1, 1}};
    std::vector<Eigen::Vector2d> corrected, velocities;
    util::ScratchMatrix z;
    store.gatherMeasurements(4, pairs, corrected, velocities, z);
    EXPECT_EQ(z.vector(), (Eigen::Vector4d(1, 10, 0, 20)));
    std::vector<odometry::TrailCameraPose> records(2);
    // A false result does not mean nothing was copied: the record of the triangulated entry 0 is
    // filled, and only the other lacks its stereo point.
    EXPECT_FALSE(store.copyTrackStates(4, pairs, records)) << "entry 1 is not triangulated";
    EXPECT_TRUE(records[0].hasStereoPoint);
    EXPECT_FALSE(records[1].hasStereoPoint);
    EXPECT_EQ(records[0].stereoPointJacobian, (Eigen::Matrix<double, 3, 4>::Constant(2.0)));
    // More records than pairs are accepted; too few are refused in the index test below.
    EXPECT_TRUE(store.copyTrackStates(4, {{0, 0}}, records));
}

TEST(PoseTrailTracksTest, PixelMotionSumsStepsOfTheSameCamera) {
    PoseTrailTracks store(defaults());
    for (int i = 0; i < 3; ++i) {
        store.addFrame(i, i, i);
        Observation o = monoObservation();
        o.views[0].pixel = Eigen::Vector2d(10.0 * i, 2.0 * i);
        store.newestEntry().tracks[3] = o;
    }
    // Each step adds |dx| + |dy| = 10 + 2, and two steps give 24. Straight-line lengths would add
    // up to about 20.4.
    EXPECT_FLOAT_EQ(store.trackPixelMotion(3, 1.0f, 1), 24.0f);
    EXPECT_FLOAT_EQ(store.trackPixelMotion(3, 1.0f, 2), 2.0f) << "round(0.75 x 3)";
    // Marking one of three observations as used leaves two, and 0.75 x 2 = 1.5 rounds up to 2. In
    // mode 2 the result is thus the expected sample size, not a distance.
    store.setTrackUsed(3, {{1, 0}}, 2);
    EXPECT_FLOAT_EQ(store.trackPixelMotion(3, 1.0f, 2), 2.0f) << "round(0.75 x 2)";
    EXPECT_THROW(store.trackPixelMotion(3, 1.0f, 5), std::runtime_error);
}

// Index arithmetic against the trail: every bad index is a clear error (or,
// for a scan range, cut to the trail), never a read past it.
TEST(PoseTrailTracksTest, IndicesOutsideTheTrailAreRefused) {
    std::mt19937 generator(1);
    const std::vector<std::pair<std::string, std::function<void(PoseTrailTracks &)>>> cases{
        {"frameNumberAt(-1)", [](PoseTrailTracks &s) { s.frameNumberAt(-1); }},
        {"frameTime past the trail", [](PoseTrailTracks &s) { s.frameTime(3); }},
        {"frameSetTime past the trail", [](PoseTrailTracks &s) { s.frameSetTime(100); }},
        {"eraseEntry past the trail", [](PoseTrailTracks &s) { s.eraseEntry(3); }},
        {"tryEraseEntry(-1)", [](PoseTrailTracks &s) { s.tryEraseEntry(-1); }},
        {"setTrackUsed with a stale pair",
         [](PoseTrailTracks &s) {
             s.setTrackUsed(1, {{7, 0}}, 2);
         }},
        {"setTrackUsed with pose -1",
         [](PoseTrailTracks &s) {
             s.setTrackUsed(1, {{-1, 0}}, 2);
         }},
        {"gatherMeasurements past the trail",
         [](PoseTrailTracks &s) {
             std::vector<Eigen::Vector2d> a, b;
             util::ScratchMatrix z;
             s.gatherMeasurements(1, {{0, 0}, {3, 0}}, a, b, z);
         }},
        {"copyTrackStates with too few records",
         [](PoseTrailTracks &s) {
             std::vector<odometry::TrailCameraPose> records(1);
             s.copyTrackStates(1, {{0, 0}, {1, 0}}, records);
         }},
        {"selectTracks of an unknown track",
         [&generator](PoseTrailTracks &s) {
             std::vector<Pair> pairs;
             std::size_t count = 0;
             s.selectTracks(99, pairs, 1, generator, false, count);
         }},
    };
    for (const auto &[name, call] : cases) {
        // A new store for each case keeps one call's effects out of the next. Its valid entries
        // are 0 to 2, so index 3 is the first one outside.
        PoseTrailTracks store = storeWithTrack(3);
        EXPECT_THROW(call(store), std::out_of_range) << name;
        // A refused call must leave the trail as it was, which matters most for the two erase
        // cases.
        EXPECT_EQ(store.entryCount(), 3u) << name;
    }
    PoseTrailTracks empty(defaults());
    EXPECT_THROW(empty.pruneTracks(true), std::out_of_range);
    EXPECT_THROW(empty.trackDepth(1), std::out_of_range);
    EXPECT_THROW(empty.newestEntry(), std::out_of_range);
    // Queries with a natural answer for an empty trail return it instead of throwing.
    EXPECT_EQ(empty.trailTimeSpan(), 0.0);
    EXPECT_EQ(empty.oldestObservationIndex(1), 0);
}

TEST(PoseTrailTracksTest, TrailSettingsWithoutARecentPartAreRefused) {
    PoseTrailTracks::Settings settings = defaults();
    // Equality is already refused: 4 is not greater than 0 + 4, so no entry would be left for the
    // recent part.
    settings.trailLength = 4;
    settings.exponentialCount = 4;
    try {
        PoseTrailTracks store(settings);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Orvanta error: cameraTrailLength (4) must exceed trailStrideSlots (0) + "
                                         "trailSparseSlots (4).");
    }
}

TEST(PoseTrailTracksTest, SampleFractionAboveOneNeverDrawsFromAnEmptyList) {
    PoseTrailTracks::Settings settings = defaults();
    // The fraction asks for 1.5 x 3 = 4.5 observations when only 3 exist, so the draw has to stop
    // once the candidates run out.
    settings.sampleFraction = 1.5;
    PoseTrailTracks store = storeWithTrack(3, settings);
    std::mt19937 generator(2);
    std::vector<Pair> pairs;
    std::size_t count = 0;
    store.selectTracks(1, pairs, 2, generator, false, count);
    EXPECT_EQ(pairs.size(), 3u);
}

TEST(PoseTrailTracksTest, SpanAndObservationQueries) {
    PoseTrailTracks store = storeWithTrack(4);
    EXPECT_NEAR(store.trailTimeSpan(), 0.3, 1e-12);
    // The result is an entry index and not a frame number: entry 3 holds frame 0. For a track that
    // was not seen it is 0, which is also the newest entry's index.
    EXPECT_EQ(store.oldestFrameWithTrack(1), 3);
    EXPECT_EQ(store.oldestFrameWithTrack(2), 0);
    // Here an unseen track gives the entry count, one past the last valid index, so the two
    // queries signal absence differently.
    EXPECT_EQ(store.oldestObservationIndex(2), 4);
    int newest = -1, oldest = -1, camera = -1;
    Eigen::Vector2d a, b;
    EXPECT_TRUE(store.trackObservationSpan(1, newest, oldest, camera, a, b));
    EXPECT_EQ(newest, 0);
    EXPECT_EQ(oldest, 3);
    std::map<int, PoseTrailTracks::TrackHistory> ids;
    store.collectTrackIds(ids);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[1].pixels.size(), 4u);
    EXPECT_TRUE(ids[1].inNewestEntry);
    std::vector<Pair> all;
    // Pairs are listed for camera 1 although the observations have only camera 0, so the list
    // follows the entries and not what was seen.
    store.listAllEntries(all, 1);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].poseNumber, 3);
    EXPECT_EQ(all[3].cameraIndex, 1u);
}

} // namespace

namespace {

// With no time between the readouts, 0.02 divided by the interval has no usable value. The
// velocity stays zero and the corrected point keeps its observed 0.12.
TEST(PoseTrailTracksTest, AZeroReadoutAdjustedIntervalLeavesTheMotionUnchanged) {
    PoseTrailTracks store(defaults());
    store.addFrame(0, 1.0, 1.0);
    Observation o = monoObservation();
    o.views[0].observed = o.views[0].corrected = Eigen::Vector2d(0.10, 0.0);
    o.views[0].readoutFraction = 1.0;
    store.newestEntry().tracks[1] = o;
    store.addFrame(1, 1.1, 1.1);
    o.views[0].observed = o.views[0].corrected = Eigen::Vector2d(0.12, 0.0);
    o.views[0].readoutFraction = 0.0;
    store.newestEntry().tracks[1] = o;
    // 0.1 s apart, but read 0.1 s earlier within the frame: no time between them.
    store.updateTrackMotion(1, 0.1);
    EXPECT_EQ(store.entry(0).tracks.at(1).views[0].velocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(store.entry(0).tracks.at(1).views[0].corrected, Eigen::Vector2d(0.12, 0.0));
}

} // namespace
