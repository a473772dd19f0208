// The SLAM map culling on small maps: segments condensed into recovered VIO
// factors, the count bound with its merge choice, and aged map points.

#include "aft/slamside/slam_map_culling.h"
#include "aft/slamside/slam_map_culling_rules.h"
#include "aft/slamside/slam_side_scenes.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace slam_side_scenes;

// A factor merger that takes the key frame out plainly and remembers which.
struct MergerRecord {
    // Ids in the order they were merged. A merge that is told to fail adds nothing here.
    std::vector<int> removed;
    bool fails = false;
};

// The builder and the merger it returns both hold the record by reference, so the record must
// outlive the culling object, and a change to it after the build still takes effect. Only the
// factor merger's builder is set; the others keep their default.
aft::mapCullingHelpers::RemovalMethodBuilders recordingMerger(MergerRecord &record) {
    aft::mapCullingHelpers::RemovalMethodBuilders builders;
    builders.buildFactorMerger = [&record](const odometry::Parameters &) {
        return [&record](slam::Map &map, int keyFrameId, int, int) {
            // The failure is reported before the record or the map is touched, so a failed merge
            // leaves both as they were.
            if (record.fails) return false;
            record.removed.push_back(keyFrameId);
            map.removeKeyFrame(keyFrameId, false);
            return true;
        };
    };
    return builders;
}

// Holds what the culling points to: build() hands out the address of shared and a reference to
// merges, so the struct must not be moved or copied from afterwards. Parameters have to be set
// before build(), while shared and merges.fails may be filled in later. The culling is declared
// last and is therefore destroyed before the members it refers to.
struct CullingRun {
    odometry::Parameters parameters;
    aft::VariableIdSet shared;
    MergerRecord merges;
    std::unique_ptr<aft::SlamMapCulling> culling;

    void build() { culling = aft::SlamMapCulling::build(parameters, &shared, recordingMerger(merges)); }
};

// Both ends are included, so 0 to 20 gives 21 frames; a last below the first gives an empty list.
std::vector<int> frameRange(int first, int last) {
    std::vector<int> frames;
    for (int f = first; f <= last; ++f) frames.push_back(f);
    return frames;
}

TEST(SlamMapCulling, CondensesTheFirstSegmentFromTheOldestFrameToTwelveFramesBack) {
    struct Case {
        const char *name;
        bool visualOnly;
    };
    for (const Case &c : {Case{"inertial", false}, Case{"visual-only", true}}) {
        SCOPED_TRACE(c.name);
        CullingRun run;
        run.parameters.slam.slamWithoutImu = c.visualOnly;
        run.build();
        // Visual-only maps carry no odometry links.
        std::unique_ptr<slam::Map> map = circleChain(0, 20, !c.visualOnly);
        run.shared = sharedKeyFrames({idOfFrame(20)});
        // Copied before the call, because the recovery rewrites the end key frame's odometry pose
        // and a reference would compare the new pose with itself.
        const util::SE3d trueEndPose = map->keyFrame(idOfFrame(12), false).odometryPose;

        ASSERT_TRUE(run.culling->cull(*map));
        // With 20 as the newest frame, eight behind is frame 12. Frames 1 to 11 lie inside the
        // segment and go; frame 0 stays as its older end.
        std::vector<int> expected{0};
        for (int f = 12; f <= 20; ++f) expected.push_back(f);
        EXPECT_EQ(frameNumbers(*map), expected);
        EXPECT_EQ(run.culling->segmentAnchor(), idOfFrame(12));
        // The end is chained straight to the oldest frame in both modes, even where no link joins
        // the two.
        EXPECT_EQ(map->keyFrame(idOfFrame(12), false).previous, map->findKeyFrame(idOfFrame(0), false));
        const slam::OdometryLink *link = map->findOdometryLink(idOfFrame(0), idOfFrame(12));
        if (c.visualOnly) {
            EXPECT_EQ(link, nullptr);
            EXPECT_TRUE(map->odometryLinks().empty());
        } else {
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(link->kind, slam::OdometryLink::VIO_FACTOR);
            // The recovery's optimisation of factors pre-integrated at 200 Hz
            // along the true motion leaves the end within millimetres.
            const util::SE3d &endPose = map->keyFrame(idOfFrame(12), false).odometryPose;
            EXPECT_LT((endPose.translation() - trueEndPose.translation()).norm(), 5e-3);
            // The IMU factors after the segment are untouched.
            EXPECT_EQ(map->odometryLink(idOfFrame(12), idOfFrame(13)).kind, slam::OdometryLink::RECOVERED_IMU_FACTOR);
        }
        // Condensing a segment does not go through the factor merger, which serves the count bound
        // alone.
        EXPECT_TRUE(run.merges.removed.empty());

        // The next end needs the newest frame four frames past the anchor and
        // eight behind: frame 24.
        for (int f = 21; f <= 23; ++f) {
            appendCircleKeyFrame(*map, f, !c.visualOnly);
            ASSERT_TRUE(run.culling->cull(*map));
            EXPECT_EQ(run.culling->segmentAnchor(), idOfFrame(12)) << "newest frame " << f;
        }
        appendCircleKeyFrame(*map, 24, !c.visualOnly);
        ASSERT_TRUE(run.culling->cull(*map));
        EXPECT_EQ(run.culling->segmentAnchor(), idOfFrame(16));
        // The former anchor, frame 12, stays as the older end of the second segment, and only 13
        // to 15 disappear. Condensed ends thus remain in the map as a sparse chain: 0, 12, 16.
        expected = {0, 12};
        for (int f = 16; f <= 24; ++f) expected.push_back(f);
        EXPECT_EQ(frameNumbers(*map), expected);
        EXPECT_EQ(map->hasOdometryLink(idOfFrame(12), idOfFrame(16)), !c.visualOnly);
    }
}

TEST(SlamMapCulling, AFailedRecoveryLeavesTheSegmentAndFails) {
    CullingRun run;
    run.build();
    std::unique_ptr<slam::Map> map = circleChain(0, 20, true);
    run.shared = sharedKeyFrames({idOfFrame(20)});
    // A factor that cannot be used anywhere inside the segment.
    map->odometryLink(idOfFrame(5), idOfFrame(6)).recoveredImuFactor.weightedJacobian[0] =
        std::numeric_limits<double>::quiet_NaN();

    // Keeps whatever the failure writes to stderr out of the test log. The capture has to be ended
    // by fetching the text, which is dropped.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run.culling->cull(*map));
    testing::internal::GetCapturedStderr();
    // No key frame of the segment may be gone when the recovery fails. The anchor below also stays
    // at frame 0, so the segment is not counted as done.
    EXPECT_EQ(frameNumbers(*map), frameRange(0, 20));
    EXPECT_EQ(run.culling->segmentAnchor(), idOfFrame(0));
    EXPECT_FALSE(map->hasOdometryLink(idOfFrame(0), idOfFrame(12)));
}

// The same 21-frame chain is condensed in the first test; here the null set alone holds it back,
// and the call still succeeds.
TEST(SlamMapCulling, WithoutASharedSetNothingIsCondensed) {
    odometry::Parameters parameters;
    MergerRecord merges;
    auto culling = aft::SlamMapCulling::build(parameters, nullptr, recordingMerger(merges));
    std::unique_ptr<slam::Map> map = circleChain(0, 20, true);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(frameNumbers(*map), frameRange(0, 20));
}

TEST(SlamMapCullingRules, SegmentEndsFollowTheSpacingTheLagAndAbsolutePriors) {
    struct Case {
        const char *name;
        int anchorFrame;
        bool firstSegment;
        bool preferPriors;
        std::vector<int> priorFrames;
        int newestFrame;
        int expectedEndFrame; // -1: none
    };
    const Case cases[] = {
        {"first segment", 0, true, false, {}, 20, 12},
        {"later segment: spacing 4", 12, false, false, {}, 24, 16},
        {"later segment: too early", 12, false, false, {}, 23, -1},
        {"first segment may end one frame earlier", 0, true, false, {}, 11, 3},
        {"not yet for a later one", 0, false, false, {}, 11, -1},
        {"a prior newer than the lag allows", 0, true, true, {15, 18}, 20, 15},
        {"priors ignored outside absolute-pose mode", 0, true, false, {15, 18}, 20, 12},
        {"absolute-pose mode without priors", 0, true, true, {}, 20, 12},
        {"a prior before the spacing does not count", 0, false, true, {2, 17}, 20, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<slam::Map> map = circleChain(c.anchorFrame, c.newestFrame, false);
        // Kind 1 counts as an absolute pose. Of priors at 15 and 18 the earlier one is expected,
        // although 15 is past the lag's limit of 20 - 8 = 12.
        for (int f : c.priorFrames) map->addKeyFramePrior(idOfFrame(f)).kind = 1;
        // A kind-3 prior is not an absolute pose.
        map->addKeyFramePrior(idOfFrame(c.newestFrame)).kind = 3;
        aft::SegmentEndRule rule;
        rule.preferAbsolutePriors = c.preferPriors;
        // The spacing and lag keep their defaults. With newest frame 11 the lag allows 11 - 8 = 3,
        // which is enough for a first segment but one short of the spacing of 4 for a later one.
        const int end = aft::nextSegmentEnd(*map, idOfFrame(c.anchorFrame), c.firstSegment, rule);
        EXPECT_EQ(end, c.expectedEndFrame < 0 ? -1 : idOfFrame(c.expectedEndFrame));
    }
}

TEST(SlamMapCullingRules, OfTwoEqualScoresTheNewerKeyFrameIsMerged) {
    // Positions from the newest: key frames 7 (index 2) and 2 (index 7) are
    // the only candidates (the others are shared). Key frame 7's path of 2 m
    // weighs 2 / sqrt(4) = 1; key frame 2's path runs from the oldest.
    const std::vector<int> ids{1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char *name;
        double oldestX;
        int expectedId;
        float expectedPath;
    };
    const Case cases[] = {
        {"equal scores: 3 / sqrt(9) = 1", 0.0, 7, 2.0f},
        {"the older scores lower: 2.5 / 3", 0.5, 2, 2.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A path runs from the older neighbour through the candidate to the newer one: 3 - 0 = 3 m
        // for key frame 2, or 3 - 0.5 = 2.5 m. The weight is the root of the index plus two, so 7
        // + 2 gives 3. Both scores in the tie are exactly 1, so the older key frame wins only with
        // a strictly lower score.
        std::unique_ptr<slam::Map> map = lineMap(ids, {c.oldestX, 1.5, 3, 4, 5, 6, 7, 8, 9});
        const aft::VariableIdSet shared = sharedKeyFrames({1, 3, 4, 5, 6, 8, 9});
        const aft::MergeCandidate merge = aft::selectKeyFrameToMerge(*map, 2, &shared);
        EXPECT_EQ(merge.keyFrameId, c.expectedId);
        EXPECT_EQ(merge.newerId, c.expectedId + 1);
        EXPECT_FLOAT_EQ(merge.pathLength, c.expectedPath);
    }
}

TEST(SlamMapCulling, TheCountBoundMergesOnceOrDropsUnsharedOldestKeyFrames) {
    struct Case {
        const char *name;
        // Zero switches the bound off.
        unsigned maximum;
        std::vector<double> x;
        std::vector<int> shared;
        std::vector<int> expectedIds;
        std::vector<int> expectedMerges;
    };
    const std::vector<int> ids{1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> far{0, 10, 20, 30, 40, 50, 60};
    const Case cases[] = {
        {"no bound", 0, far, {7}, {1, 2, 3, 4, 5, 6, 7}, {}},
        {"long paths: the oldest go", 4, far, {7}, {4, 5, 6, 7}, {}},
        {"a shared oldest key frame stays", 4, far, {1, 7}, {1, 2, 3, 4, 5, 6, 7}, {}},
        // Key frame 3 has the shortest weighted path (0.2 m); one merge a call.
        {"a short path merges one", 4, {0, 10, 10.1, 10.2, 20, 30, 40}, {7}, {1, 2, 4, 5, 6, 7}, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CullingRun run;
        run.parameters.slam.maxKeyFrames = c.maximum;
        run.build();
        std::unique_ptr<slam::Map> map = lineMap(ids, c.x);
        run.shared = sharedKeyFrames(c.shared);
        // The call succeeds even when the map stays above the bound, as with the shared oldest key
        // frame (seven left) or after the single merge (six left, four allowed).
        ASSERT_TRUE(run.culling->cull(*map));
        EXPECT_EQ(keyFrameIds(*map), c.expectedIds);
        // Tells the two ways of shrinking apart: dropped key frames are missing from the map but
        // never reach the merger.
        EXPECT_EQ(run.merges.removed, c.expectedMerges);
    }
}

TEST(SlamMapCulling, AFailedMergeFailsTheCall) {
    CullingRun run;
    run.parameters.slam.maxKeyFrames = 4;
    run.build();
    run.merges.fails = true;
    // The layout that merges key frame 3 in the table above, so a merge is certain to be tried.
    // Its failure must not fall back to dropping the oldest key frames: all seven remain.
    std::unique_ptr<slam::Map> map = lineMap({1, 2, 3, 4, 5, 6, 7}, {0, 10, 10.1, 10.2, 20, 30, 40});
    run.shared = sharedKeyFrames({7});
    EXPECT_FALSE(run.culling->cull(*map));
    EXPECT_EQ(map->keyFrameCount(), 7u);
}

TEST(SlamMapCulling, MapPointsOfTheNewestGoAfterALoopAndAgedOnesAlways) {
    struct Case {
        const char *name;
        bool loopFound;
        std::vector<int> expectedPoints;
    };
    // Point ids: 1 only the newest sees, with descriptors; 2 the same without
    // descriptors; 3 the newest and one more; 11 only the key frame 12
    // positions back sees; 12 it and one more; 13 it alone without
    // descriptors; 21 only the key frame 11 positions back.
    const Case cases[] = {
        {"no loop", false, {1, 2, 3, 12, 13, 21}},
        {"loop", true, {2, 3, 12, 13, 21}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CullingRun run;
        run.build();
        std::vector<int> ids;
        std::vector<double> x;
        // Fourteen key frames are enough for one to lie 12 positions behind the newest: 14 - 12 =
        // 2.
        for (int i = 1; i <= 14; ++i) {
            ids.push_back(i);
            x.push_back(i);
        }
        std::unique_ptr<slam::Map> map = lineMap(ids, x);
        // Position 12 from the newest (14) is key frame 2.
        addPoint(*map, 1, {14}, true);
        // The last argument says whether the point has descriptors. Without them a point survives
        // both rules, as 2 and 13 show.
        addPoint(*map, 2, {14}, false);
        addPoint(*map, 3, {13, 14}, true);
        addPoint(*map, 11, {2}, true);
        addPoint(*map, 12, {2, 5}, true);
        addPoint(*map, 13, {2}, false);
        // Key frame 3 is 11 positions back, one short of the aged position, so its point stays.
        addPoint(*map, 21, {3}, true);
        // Called directly rather than through cull(), so no key frame is removed first and the
        // positions hold.
        run.culling->cullMapPoints(*map, c.loopFound);
        std::vector<int> points;
        for (const slam::MapPoint &point : map->mapPoints()) points.push_back(point.id);
        // Sorted so that the check does not depend on the map's own order of points.
        std::sort(points.begin(), points.end());
        EXPECT_EQ(points, c.expectedPoints);
    }
}

} // namespace
