/*
 * Runs the full tracker over a moving synthetic plane whose true point positions are known, and
 * checks positions, ids, track lengths and settings. In a fresh or reset tracker the first frame
 * set only sets up, the second detects and returns an empty list, and the third is the first to
 * report tracks, so most tests make two calls before looking at the output. test::trackNext starts
 * each call with one placeholder feature, which survives only if the tracker leaves the output
 * alone. Settings go into the sequence's parameters before build.
 */
#include "tracker/tracking/synthetic_sequence.h"

#include "tracker/flow/epipolar_curves.h"
#include "tracker/records/feature.h"
#include "tracker/tracking/tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace {

using tracker::Feature;

// Unique ids numbered from 1 in acceptance order: the survivors of the
// first detection hold nearly all of 1 .. their largest id.
::testing::AssertionResult idsCountUpFromOne(const std::vector<Feature> &features) {
    // A set drops duplicates, so a size below the feature count reveals a repeated id.
    std::set<int> ids;
    for (const Feature &f : features) ids.insert(f.id);
    // Returns before the first and last element are read, which an empty set does not have.
    if (ids.empty()) return ::testing::AssertionFailure() << "no features";
    const int first = *ids.begin(), last = *ids.rbegin();
    // Allows up to a tenth of the ids to be missing, in whole numbers: 100 ids pass with a largest
    // id of 111 (1000 against 999) and fail with 112 (1000 against 1008).
    if (ids.size() != features.size() || first < 1 || last > 200 || 10 * int(ids.size()) < 9 * last)
        return ::testing::AssertionFailure()
               << ids.size() << " unique of " << features.size() << " ids from " << first << " to " << last;
    return ::testing::AssertionSuccess();
}

// Whether a true position lies far enough from the border for the flow
// window to see the whole patch.
bool inInterior(double x, double y) {
    // For the 640 x 480 images this accepts x from 8 up to but not including 632, and y from 8 up
    // to 472.
    constexpr double margin = 8.0;
    return x >= margin && y >= margin && x < test::PlaneSequence::WIDTH - margin &&
           y < test::PlaneSequence::HEIGHT - margin;
}

// Frame set 1 sets up, 2 detects (empty output), 3 and later report; every
// reported point lies where the moving plane puts its first detection.
void expectFollowsPlane(bool stereo) {
    test::PlaneSequence sequence;
    sequence.stereo = stereo;
    auto tracker = tracker::Tracker::build(sequence.parameters);
    std::vector<Feature> first = test::trackNext(*tracker, sequence);
    // One entry with id -1 is the untouched placeholder. The second call must clear it, so an
    // empty result there is a real write.
    ASSERT_EQ(first.size(), 1u) << "the set-up frame set must leave the output alone";
    EXPECT_EQ(first[0].id, -1);
    EXPECT_TRUE(test::trackNext(*tracker, sequence).empty());

    std::map<int, Feature> firstSeen;
    // Counts from 0 like the sequence index, so 2 is the third set and the first one with reports.
    for (int frame = 2; frame < 6; ++frame) {
        const std::vector<Feature> output = test::trackNext(*tracker, sequence);
        ASSERT_GT(output.size(), 50u) << "frame set " << frame;
        if (frame == 2) {
            EXPECT_TRUE(idsCountUpFromOne(output));
            EXPECT_LE(output.size(), 200u);
        }
        for (const Feature &f : output) {
            ASSERT_TRUE(f.isValidView(0));
            EXPECT_EQ(f.frameNumber, frame);
            EXPECT_EQ(f.frameIndex[0], 0);
            // The frame index tells which image a view belongs to, whether or not the match
            // succeeded; -1 means there is no second image.
            EXPECT_EQ(f.frameIndex[1], stereo ? 1 : -1);
            if (!stereo) {
                EXPECT_EQ(f.status[1], Feature::NO_VIEW);
            }
            // emplace leaves an existing entry alone, so origin stays the first report of this id
            // through all later frames.
            auto [it, inserted] = firstSeen.emplace(f.id, f);
            const Feature &origin = it->second;
            // Lengths count from the first report, which has length 1.
            const int age = static_cast<int>(f.trackLength) - static_cast<int>(origin.trackLength);
            const double expectedX = origin.point[0].x + sequence.shiftPerFrame * age;
            // Near the border the position is not checked, but the track's flags above have been.
            if (!inInterior(expectedX, origin.point[0].y)) continue;
            EXPECT_NEAR(f.point[0].x, expectedX, 0.5) << "track " << f.id;
            EXPECT_NEAR(f.point[0].y, origin.point[0].y, 0.5) << "track " << f.id;
            // The second image shows the plane 400 * 0.1 / 4 = 10 px further left, so that point
            // needs its own border check.
            if (stereo && f.isValidView(1) && inInterior(expectedX - test::PlaneSequence::disparity(), f.point[0].y)) {
                EXPECT_NEAR(f.point[1].x, f.point[0].x - test::PlaneSequence::disparity(), 0.5);
                EXPECT_NEAR(f.point[1].y, f.point[0].y, 0.5);
            }
        }
    }
}

TEST(VisualTracker, MonoSequenceFollowsThePlane) { expectFollowsPlane(false); }

TEST(VisualTracker, StereoSequenceFollowsThePlane) { expectFollowsPlane(true); }

TEST(VisualTracker, StereoMatchesLieOnTheirEpipolarCurves) {
    test::PlaneSequence sequence;
    sequence.stereo = true;
    auto tracker = tracker::Tracker::build(sequence.parameters);
    test::trackNext(*tracker, sequence);
    test::trackNext(*tracker, sequence);
    const std::vector<Feature> output = test::trackNext(*tracker, sequence);
    // Goes from the first camera back to the common frame and on into the second camera; swapping
    // the factors would give a different transform.
    const Eigen::Matrix4d aToB = sequence.transforms()[1] * sequence.transforms()[0].inverse();
    // The tolerance scales with the image height: 480 * 5 / 720 is about 3.3 px.
    const float radius = 480.0f * 5.0f / 720.0f;
    std::vector<Feature::Point> curve;
    int stereoCount = 0;
    for (const Feature &f : output) {
        if (!f.isValidView(1)) continue;
        ++stereoCount;
        tracker::computeEpipolarCurve(f.point[0], *sequence.camera, *sequence.camera, aToB, curve, 0.25f);
        EXPECT_TRUE(tracker::isNearPolyline(f.point[1], curve, radius)) << "track " << f.id;
    }
    // Without this the loop could pass by finding no stereo match to check.
    EXPECT_GT(stereoCount, 100);
}

// A second image moved 20 px off the epipolar lines: every match is
// rejected. With single-view features the tracks live on in one view;
// without them no feature survives.
TEST(VisualTracker, FailedSecondViewsLeaveMonoTracksOrKillThem) {
    for (bool keepSingleViews : {true, false}) {
        SCOPED_TRACE(keepSingleViews);
        test::PlaneSequence sequence;
        sequence.stereo = true;
        // Far more than the 3.3 px tolerance of the test above, so no true match can lie near its
        // epipolar curve.
        sequence.secondImageDy = 20.0;
        sequence.parameters.tracker.keepSingleViewFeatures = keepSingleViews;
        auto tracker = tracker::Tracker::build(sequence.parameters);
        test::trackNext(*tracker, sequence);
        test::trackNext(*tracker, sequence);
        const std::vector<Feature> output = test::trackNext(*tracker, sequence);
        if (!keepSingleViews) {
            EXPECT_TRUE(output.empty());
            continue;
        }
        ASSERT_FALSE(output.empty());
        for (const Feature &f : output) {
            EXPECT_TRUE(f.isValidView(0));
            EXPECT_FALSE(f.isValidView(1));
            // The second frame index is kept for a failed view; only the status tells that the
            // match is invalid.
            EXPECT_EQ(f.frameIndex[1], 1);
        }
    }
}

TEST(VisualTracker, SameSeedGivesTheSameOutput) {
    // Flattens the ids and x positions of four frame sets into one list. The images come from a
    // fixed blob seed and are the same in each run, so the random number seed is the only thing
    // that differs.
    auto run = [](int seed) {
        test::PlaneSequence sequence;
        sequence.parameters.core.randomNumberSeed = seed;
        auto tracker = tracker::Tracker::build(sequence.parameters);
        std::vector<std::vector<Feature>> outputs;
        for (int i = 0; i < 4; ++i) outputs.push_back(test::trackNext(*tracker, sequence));
        std::vector<std::pair<int, float>> flat;
        for (const auto &output : outputs)
            for (const Feature &f : output) flat.emplace_back(f.id, f.point[0].x);
        return flat;
    };
    // Compares floats exactly, so even a tiny difference in a position between two equal runs
    // fails.
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

TEST(VisualTracker, RemovedTracksDisappearAndIdsRestartAfterReset) {
    test::PlaneSequence sequence;
    auto tracker = tracker::Tracker::build(sequence.parameters);
    test::trackNext(*tracker, sequence);
    test::trackNext(*tracker, sequence);
    std::vector<Feature> output = test::trackNext(*tracker, sequence);
    ASSERT_FALSE(output.empty());
    int maxId = 0;
    for (const Feature &f : output) maxId = std::max(maxId, f.id);
    // Takes effect in the next report, so the output is fetched again before the ids are checked.
    tracker->removeTrack(1);
    tracker->removeTrack(2);
    output = test::trackNext(*tracker, sequence);
    for (const Feature &f : output) {
        EXPECT_NE(f.id, 1);
        EXPECT_NE(f.id, 2);
    }
    // New tracks got ids above every earlier one; removed ids are never reused.
    output = test::trackNext(*tracker, sequence);
    for (const Feature &f : output) EXPECT_TRUE(f.id > 2);

    tracker->reset();
    // After the reset the tracker again needs one set to set up and one to detect. The sequence
    // itself runs on, so only the tracker starts over.
    test::trackNext(*tracker, sequence);
    test::trackNext(*tracker, sequence);
    EXPECT_TRUE(idsCountUpFromOne(test::trackNext(*tracker, sequence)));
}

TEST(VisualTracker, TrackLengthStopsAtTheTrailLength) {
    test::PlaneSequence sequence;
    // Slow motion keeps the tracks in view: over seven sets the scene moves 3 px in all.
    sequence.shiftPerFrame = 0.5;
    sequence.parameters.core.cameraTrailLength = 3;
    auto tracker = tracker::Tracker::build(sequence.parameters);
    std::vector<Feature> output;
    for (int i = 0; i < 7; ++i) output = test::trackNext(*tracker, sequence);
    ASSERT_FALSE(output.empty());
    std::uint64_t longest = 0;
    for (const Feature &f : output) longest = std::max(longest, f.trackLength);
    // Seven sets give five reports, so an unlimited length would reach 5; the trail length of 3
    // holds it there.
    EXPECT_EQ(longest, 3u);
}

TEST(VisualTracker, FrameSetWithoutKnownLayoutIsIgnored) {
    odometry::Parameters parameters;
    auto tracker = tracker::Tracker::build(parameters);
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(1);
    // The frame has a size but no camera, image or feature list. The call must return without an
    // error and without touching the two placeholder entries.
    set->frames[0]->setPresent(true);
    set->frames[0]->setWidth(64);
    set->frames[0]->setHeight(48);
    auto layout = tracker::FrameSetConfig::create();
    layout->build(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    set->config = std::move(layout);
    std::vector<Feature> output(2);
    tracker::Tracker::Input input;
    input.frameSet = set;
    tracker->track(input, output);
    EXPECT_EQ(output.size(), 2u);
}

// With the keyed order every track carries its birth key from frame to frame,
// one of its own; without it none does, and orders go by id as before.
TEST(VisualTracker, TracksCarryTheirBirthKeysOnlyWithTheKeyedOrder) {
    for (bool keyed : {true, false}) {
        test::PlaneSequence sequence;
        sequence.parameters.tracker.keyedFeatureOrder = keyed;
        auto tracker = tracker::Tracker::build(sequence.parameters);
        std::map<int, std::uint64_t> keyOfId;
        for (int frame = 0; frame < 6; ++frame) {
            for (const Feature &f : test::trackNext(*tracker, sequence)) {
                // Skips the placeholder left by the set-up call, which is no track.
                if (f.id < 0) continue;
                // A key of 0 stands for no key.
                EXPECT_EQ(f.birthKey != 0, keyed) << f.id;
                const auto [it, added] = keyOfId.emplace(f.id, f.birthKey);
                EXPECT_EQ(it->second, f.birthKey) << "track " << f.id << " changed its key";
            }
        }
        ASSERT_GT(keyOfId.size(), 50u);
        std::set<std::uint64_t> keys;
        for (const auto &entry : keyOfId) keys.insert(entry.second);
        // Keyed tracks have as many keys as ids, so no two share one. Otherwise all of them hold
        // 0, which makes a set of size 1.
        EXPECT_EQ(keys.size(), keyed ? keyOfId.size() : 1u);
    }
}

} // namespace

// The tracker keeps its own copy of the settings: the caller's record may
// change or go away once the tracker exists.
TEST(VisualTracker, OutlivesTheCallersSettings) {
    test::PlaneSequence sequence;
    auto settings = std::make_unique<odometry::Parameters>(sequence.parameters);
    auto tracker = tracker::Tracker::build(*settings);
    // Changed first and destroyed next: a tracker still reading the caller's record would find a
    // limit of 0 or freed memory.
    settings->tracker.maxFeatures = 0;
    settings.reset();
    test::trackNext(*tracker, sequence);
    test::trackNext(*tracker, sequence);
    EXPECT_FALSE(test::trackNext(*tracker, sequence).empty());
}
