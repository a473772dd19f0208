// The classic pipeline's step on the generated walk with optimiser doubles:
// what one step keeps, drops and reports.

#include "slam/map/map_camera.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "tracker/frame/frame_set.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/exception_message.h"
#include "support/recording_debug_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using test::walkInput;

// Switches such as withTracks and withLandmarkLocalizer are set before build() makes the pipeline.
// The landmark localiser's answers and the map itself are also changed between steps, so that the
// next step meets exactly the situation under test.
class SlamStepOnWalk : public test::PipelineOnWalk {
protected:
    // Handed to vioFrameMat when a test needs the size of a walk frame's image.
    tracker::FrameSet::FrameList scratch;
};

// With no earlier frame, the input names frame 0 as its own predecessor. The step has nothing to
// track against, so the map takes the pose from the trail and must still come out with points.
TEST_F(SlamStepOnWalk, TheFirstKeyFrameOfAFreshMapGivesOnePoseAtItsTruePose) {
    auto pipeline = build(parameters());
    slam::Slam::Result result;
    ASSERT_TRUE(pipeline->step(walkInput(*walk, 0, 0), result));
    ASSERT_EQ(result.poses.size(), 1u);
    EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(walk->frames[0].worldToCamera[0], 1e-9));
    EXPECT_EQ(result.poses[0].frameNumber, walk->frames[0].number);
    EXPECT_EQ(pipeline->slamMap().keyFrameCount(), 1u);
    EXPECT_GT(pipeline->slamMap().mapPointCount(), 100u);
    EXPECT_TRUE(pipeline->isTracking());
}

// The null new key frame matters as much as the count of zero: a key frame made before the trail
// was checked would stay pending in the map after the exception.
TEST_F(SlamStepOnWalk, AnEmptyPoseTrailFailsBeforeTheMapIsTouched) {
    auto pipeline = build(parameters());
    slam::Slam::Input input = walkInput(*walk, 0, 0);
    input.poseTrail.clear();
    slam::Slam::Result result;
    EXPECT_EQ(errorOf([&] { pipeline->step(input, result); }), "Orvanta error: x:913");
    EXPECT_EQ(pipeline->slamMap().keyFrameCount(), 0u);
    EXPECT_EQ(pipeline->slamMap().newKeyFrame(), nullptr);
}

// Key frames 1, 2, 3 from frames 0, 1, 2: the second lies within a few
// centimetres of the first and is judged once the third arrives.
TEST_F(SlamStepOnWalk, ARedundantKeyFrameGoesWithItsLinksMergedUnlessSomethingKeepsIt) {
    // With landmarks, "localised" is the landmark localiser's alignment.
    enum Keeper {
        // Key frame 2 is the one judged in each case. Except for the culling switch, a keeper is
        // something attached to it, or to key frame 1, between the second and the third step.
        NOTHING,
        LOOP_CLOSURE,
        NEW_ABSOLUTE_PRIOR,
        OLD_ABSOLUTE_PRIOR,
        CULLING_OFF,
        LANDMARK_SEEN_WHILE_NOT_LOCALISED,
        LANDMARK_SEEN_WHILE_LOCALISED,
    };
    struct Case {
        Keeper keeper;
        bool kept;
    };
    // An absolute prior keeps key frame 2 only while no older key frame has one, and a landmark
    // sighting keeps it only while the landmarks are not yet aligned. Each of the two therefore
    // appears once with a kept and once with a dropped key frame.
    const std::vector<Case> cases = {
        {NOTHING, false},
        {LOOP_CLOSURE, true},
        {NEW_ABSOLUTE_PRIOR, true},
        {OLD_ABSOLUTE_PRIOR, false},
        {CULLING_OFF, true},
        {LANDMARK_SEEN_WHILE_NOT_LOCALISED, true},
        {LANDMARK_SEEN_WHILE_LOCALISED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.keeper));
        odometry::Parameters p = parameters();
        p.slam.cullRedundantKeyFrames = c.keeper != CULLING_OFF;
        const bool seesLandmark = c.keeper == LANDMARK_SEEN_WHILE_NOT_LOCALISED ||
                                  c.keeper == LANDMARK_SEEN_WHILE_LOCALISED;
        p.slam.useLandmarks = seesLandmark;
        withLandmarkLocalizer = seesLandmark;
        // The double belongs to the fixture and outlives a case, so what the case before left in
        // it is wiped before the new answer is set.
        landmarkLocalizer = {};
        landmarkLocalizer.aligned = c.keeper != LANDMARK_SEEN_WHILE_NOT_LOCALISED;
        auto pipeline = build(p);
        slam::Map &map = pipeline->slamMap();
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 1}, result);
        // Key frame 2 must still be there after its own step, whatever the case. The lines below
        // attach things to it by id.
        ASSERT_EQ(map.keyFrameCount(), 2u);
        // These changes have to come before the third step, because that step decides about key
        // frame 2.
        if (c.keeper == LOOP_CLOSURE) map.addLoopClosure(2, 1);
        if (c.keeper == NEW_ABSOLUTE_PRIOR || c.keeper == OLD_ABSOLUTE_PRIOR)
            map.addKeyFramePrior(2).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        // The old-prior case has a prior on key frame 2 as well, from the line above. It differs
        // from the new-prior case only in that key frame 1 already holds one, so the prior on 2 is
        // no longer the first.
        if (c.keeper == OLD_ABSOLUTE_PRIOR) map.addKeyFramePrior(1).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        if (seesLandmark) map.addLandmarkObservation(2, 7, 0);
        // The last argument is the frame the pose trail reaches back to. Frame 1 made key frame 2,
        // so the new key frame gets its odometry link to 2, which the merge below needs.
        stepThrough(*pipeline, {2}, result, 1);

        ASSERT_EQ(map.keyFrameCount(), c.kept ? 3u : 2u);
        EXPECT_EQ(map.findKeyFrame(2, false) != nullptr, c.kept);
        if (!c.kept) {
            // Links 1-2 and 2-3 become one link 1-3, and the previous pointer of key frame 3 skips
            // the dropped one. Without both, the chain of key frames would break at the gap.
            ASSERT_TRUE(map.hasOdometryLink(1, 3));
            EXPECT_EQ(map.odometryLink(1, 3).kind, slam::OdometryLink::RELATIVE_POSE);
            ASSERT_NE(map.keyFrame(3, false).previous, nullptr);
            EXPECT_EQ(map.keyFrame(3, false).previous->id, 1);
        }
    }
}

// The counterpart of the redundant case: the frames lie 15 apart instead of 1, so all four steps
// leave their key frame in the map.
TEST_F(SlamStepOnWalk, KeyFramesFarApartAreAllKept) {
    auto pipeline = build(parameters());
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 15, 30, 45}, result);
    // The walk moves well beyond the redundancy distance in half a second.
    EXPECT_EQ(pipeline->slamMap().keyFrameCount(), 4u);
}

TEST_F(SlamStepOnWalk, ReportingAllMapPointsListsEveryPointInIdOrderEvenWithoutACommit) {
    odometry::Parameters p = parameters();
    p.slam.outputAllMapPoints = true;
    auto pipeline = build(p);
    slam::Slam::Result result;
    pipeline->step(walkInput(*walk, 0, 0), result);
    const slam::Map &map = pipeline->slamMap();
    // Equal sizes are asserted first, because the loop below indexes the report while it walks the
    // map. An entry missing, doubled or out of order shows up as an id mismatch at its place.
    ASSERT_EQ(result.mapPoints.size(), map.mapPointCount());
    std::size_t i = 0;
    for (const slam::MapPoint &point : pipeline->slamMap().mapPoints()) {
        EXPECT_EQ(result.mapPoints[i].id, point.id);
        // The realignment after the report turns the map by a rounding-level
        // rotation (map and odometry agree on the walk).
        EXPECT_LT((result.mapPoints[i].position - point.position).norm(), 1e-12);
        ++i;
    }
    // The first key frame has nothing to track against: not committed, one pose.
    EXPECT_EQ(result.poses.size(), 1u);
}

TEST_F(SlamStepOnWalk, ACommittedStepReportsTheFiveNewestPosesWithObservationsMatchingTheGeometry) {
    odometry::Parameters p = parameters();
    // Every step counts as tracked (the pose optimiser double keeps the true
    // pose) and is kept; track points are reported.
    p.slam.localMapTrackingMinMatches = 0;
    // With nothing culled, key frame ids follow the steps: frame 0 makes key frame 1 and frame 30,
    // the sixth step, makes key frame 6. The test relies on that when it alters key frame 6 by id.
    p.slam.redundancyDistance = 0.0f;
    withTracks = true;
    auto pipeline = build(p);
    slam::Slam::Result result;
    // Seven frames for a report of five poses, so the two oldest, 0 and 6, must be left out.
    const std::vector<std::size_t> frames = {0, 6, 12, 18, 24, 30, 36};
    stepThrough(*pipeline, {0, 6, 12, 18, 24, 30}, result);
    // Every other view of key frame 6 (frame 30) names a camera the map
    // lacks: those pixels cannot be converted, so they must not be reported.
    slam::Map &map = pipeline->slamMap();
    std::set<int> unconvertible;
    bool alternate = false;
    // The flag flips before it is tested, so the first, third, fifth and so on of the observed
    // points are altered. The others keep key frame 6 with views that can still be reported.
    for (int id : map.observedMapPointIds(6)) {
        alternate = !alternate;
        if (!alternate) continue;
        map.observation(6, id).measurements.front().cameraId = 9;
        unconvertible.insert(id);
    }
    ASSERT_FALSE(unconvertible.empty());
    stepThrough(*pipeline, {36}, result, 30);
    ASSERT_EQ(result.poses.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        // Poses come newest first: k = 0 is frames[6], frame 36, and k = 4 is frames[2], frame 12.
        const std::size_t index = frames[frames.size() - 1 - k];
        EXPECT_EQ(result.poses[k].frameNumber, walk->frames[index].number);
        EXPECT_TRUE(result.poses[k].worldToCamera.isApprox(walk->frames[index].worldToCamera[0], 1e-6)) << k;
    }
    ASSERT_FALSE(result.mapPoints.empty());
    std::size_t observations = 0;
    for (std::size_t k = 0; k < result.poses.size(); ++k) {
        const slam::Slam::Result::Pose &pose = result.poses[k];
        for (std::size_t o = 0; o < pose.observations.size(); ++o) {
            const auto &observation = pose.observations[o];
            // The index is checked with an assertion because the next line uses it to reach into
            // the map points.
            ASSERT_LT(observation.mapPointIndex, result.mapPoints.size());
            const slam::Slam::Result::MapPoint &point = result.mapPoints[observation.mapPointIndex];
            // The back reference names this very entry.
            bool referenced = false;
            // Poses and map points refer to each other by index. A point dropped or moved in the
            // report without renumbering would leave one of the two directions pointing at a wrong
            // entry.
            for (const auto &back : point.observations) {
                referenced |= back.poseIndex == k && back.observationIndex == static_cast<std::int32_t>(o);
            }
            EXPECT_TRUE(referenced);
            // The normalised coordinates are where the point projects.
            const Eigen::Vector4d inCamera = pose.worldToCamera * point.position.homogeneous();
            EXPECT_NEAR(observation.x, inCamera.x() / inCamera.z(), 0.01);
            EXPECT_NEAR(observation.y, inCamera.y() / inCamera.z(), 0.01);
            ++observations;
        }
    }
    // Guards against a report without observations, for which the loops above would pass without
    // checking anything.
    EXPECT_GT(observations, 20u);
    std::size_t reportedUnconvertible = 0;
    for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
        // Altered points are found by id, since their place in the report is not fixed. Pose 1 is
        // the second newest, frame 30, which is key frame 6; neither the point nor that pose may
        // refer to the other, while views from other poses remain allowed.
        if (!unconvertible.count(result.mapPoints[i].id)) continue;
        ++reportedUnconvertible;
        for (const auto &back : result.mapPoints[i].observations) EXPECT_NE(back.poseIndex, 1u);
        for (const auto &observation : result.poses[1].observations) EXPECT_NE(observation.mapPointIndex, i);
    }
    // At least one altered point must still be reported through another key frame. If they had all
    // vanished, the loop would have proved nothing about leaving out single views.
    EXPECT_GT(reportedUnconvertible, 0u);
}

TEST_F(SlamStepOnWalk, AGlobalOptimisationRunsAfterEveryNKeptKeyFrames) {
    odometry::Parameters p = parameters();
    // With N = 2, steps being numbered from 0, steps 1 and 2 bring the count to two and step 3
    // optimises. Steps 3 and 4 make the next two, so step 5 optimises again.
    p.slam.globalBaEveryNth = 2;
    p.slam.redundancyDistance = 0.0f;
    auto pipeline = build(p);
    slam::Slam::Result result;
    std::vector<std::size_t> globalSteps;
    const std::vector<std::size_t> frames = {0, 6, 12, 18, 24, 30, 36};
    std::size_t previous = 0;
    for (std::size_t step = 0; step < frames.size(); ++step) {
        const std::size_t before = doubles.bundleAdjuster.runs.size();
        pipeline->step(walkInput(*walk, frames[step], previous), result);
        previous = frames[step];
        // A step is noted when the double's list of runs has grown during it. The list is compared
        // with its length before the step because it keeps the runs of the earlier ones.
        if (doubles.bundleAdjuster.runs.size() > before) globalSteps.push_back(step);
    }
    // Kept key frames are counted after each step from the second on.
    EXPECT_EQ(globalSteps, (std::vector<std::size_t>{3, 5}));
    for (const std::string &run : doubles.bundleAdjuster.runs) EXPECT_EQ(run, "global");
}

TEST_F(SlamStepOnWalk, ANumericalFailureOfTheOptimisationIsWarnedAboutAndReported) {
    odometry::Parameters p = parameters();
    // A fresh map's first step is too early for a global optimisation, so the local one is what
    // meets the failing status.
    p.slam.useLocalBa = true;
    doubles.bundleAdjuster.status = slam::BundleAdjuster::FAILED;
    auto pipeline = build(p);
    slam::Slam::Result result;
    // Capturing starts just before the step and ends when the text is fetched, so only what this
    // step prints is searched.
    testing::internal::CaptureStderr();
    pipeline->step(walkInput(*walk, 0, 0), result);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Orvanta WARN: SLAM back-end: numerical error\n"), std::string::npos) << errors;
    EXPECT_TRUE(result.numericalError);
}

TEST_F(SlamStepOnWalk, TheAbsolutePriorStatusTurnsOnOnceAPriorLiesBeyondTheDistance) {
    odometry::Parameters p = parameters();
    p.slam.useAbsolutePosePrior = true;
    auto pipeline = build(p);
    slam::Slam::Result result;
    // x is used only when hasPrior is set. Measured from the first prior at x = 5, the later ones
    // lie 20, 31 and 0 m away; the last expects the status to stay on although that prior is back
    // at the reference.
    struct Step {
        std::size_t frame;
        bool hasPrior;
        double x;
        bool status;
    };
    // The first prior sets the reference; 20 m is within 30 m of it, 31 m not.
    const std::vector<Step> steps = {
        {0, false, 0.0, false}, {10, true, 5.0, false}, {20, true, 25.0, false},
        {30, true, 36.0, true}, {40, true, 5.0, true},
    };
    std::size_t previous = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.frame);
        slam::Slam::Input input = walkInput(*walk, s.frame, previous);
        previous = s.frame;
        // Without a prior the input's external pose stays unset, so the first step cannot set the
        // reference.
        if (s.hasPrior) {
            slam::AbsolutePoseSample sample;
            sample.position = Eigen::Vector3d(s.x, 0.0, 0.0);
            sample.positionCovariance = Eigen::Matrix3d::Identity();
            input.externalPose = sample;
        }
        pipeline->step(input, result);
        EXPECT_EQ(result.status, s.status);
    }
}

// Frames 0 and 15 make two key frames; at frame 30 landmark localisation
// fails and the localiser asks for a reset. A localiser that keeps asking
// gets one reset per input: the repeated step does not ask again.
TEST_F(SlamStepOnWalk, ALandmarkLocaliserAskingForAResetEmptiesTheMapAndTheSameInputIsProcessedAgain) {
    struct Case {
        int resetsToAsk;
    };
    // One request would end by itself; a thousand would not. The second case shows that the repeat
    // is bounded by the step and not by the localiser giving in.
    const std::vector<Case> cases = {{1}, {1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resetsToAsk);
        odometry::Parameters p = parameters();
        p.slam.useLandmarks = true;
        withLandmarkLocalizer = true;
        landmarkLocalizer = {};
        auto pipeline = build(p);
        const slam::Map &map = pipeline->slamMap();
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 15}, result);
        ASSERT_EQ(map.keyFrameCount(), 2u);
        // One question per ordinary step, each answered with no. This is the baseline for the
        // counts below.
        EXPECT_EQ(landmarkLocalizer.resetQuestions, 2);

        // Set only after two key frames exist, so that the reset has something to empty. The
        // counters go back to zero to cover the next step alone.
        landmarkLocalizer.resetsToAsk = c.resetsToAsk;
        landmarkLocalizer.localizeCalls = 0;
        landmarkLocalizer.resetQuestions = 0;
        ASSERT_TRUE(pipeline->step(walkInput(*walk, 30, 15), result));
        // The input is localised once before the reset and once in the repeat, but the question is
        // put only the first time.
        EXPECT_EQ(landmarkLocalizer.localizeCalls, 2);
        EXPECT_EQ(landmarkLocalizer.resetQuestions, 1);

        // Only the input's own key frame and points are left.
        ASSERT_EQ(map.keyFrameCount(), 1u);
        const slam::KeyFrame &only = *map.keyFrames().begin();
        EXPECT_EQ(only.frameNumber, walk->frames[30].number);
        EXPECT_EQ(only.previous, nullptr);
        EXPECT_EQ(map.newKeyFrame(), nullptr);
        EXPECT_GT(map.mapPointCount(), 100u);
        // Together with the single key frame this shows that no point of the emptied map survived:
        // such a point would have no observation from the key frame that is left.
        for (const slam::MapPoint &point : map.mapPoints()) EXPECT_TRUE(map.hasObservation(only.id, point.id));
        // The result is the repeated step's.
        ASSERT_EQ(result.poses.size(), 1u);
        EXPECT_EQ(result.poses[0].frameNumber, walk->frames[30].number);
        EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(walk->frames[30].worldToCamera[0], 1e-6));
    }
}

// Each step describes the whole map once: its key frames in id order, the
// new one stored (not pending) at its pose, every map point, and as the
// current key frame's points exactly those the new key frame observes.
TEST_F(SlamStepOnWalk, EachStepPublishesOneMapViewOfTheWholeMapAroundTheNewKeyFrame) {
    test::RecordingDebugPublisher publisher;
    auto pipeline = build(parameters(), 0, &publisher);
    const slam::Map &map = pipeline->slamMap();
    slam::Slam::Result result;
    std::size_t previous = 0;
    for (std::size_t index : {0, 15, 30}) {
        SCOPED_TRACE(index);
        // The publisher collects across steps, so the lists are emptied to hold one view. The
        // begin and end counts keep running and are compared with their values before the step.
        publisher.keyFrames.clear();
        publisher.mapPoints.clear();
        const int viewsBefore = publisher.beginCalls;
        pipeline->step(walkInput(*walk, index, previous), result);
        previous = index;
        EXPECT_EQ(publisher.beginCalls, viewsBefore + 1);
        EXPECT_EQ(publisher.endCalls, publisher.beginCalls);

        const slam::KeyFrame &newest = *map.keyFramesReversed().begin();
        EXPECT_EQ(newest.frameNumber, walk->frames[index].number);
        std::vector<int> shown;
        for (const auto &keyFrame : publisher.keyFrames) {
            // The ghost is published under a reserved id and is no key frame of the map, so it
            // must not enter the comparison with the stored ids.
            if (keyFrame.id == slam::DebugPublisher::GHOST_KEY_FRAME_ID) continue;
            shown.push_back(keyFrame.id);
            EXPECT_EQ(keyFrame.flags & slam::PENDING_KEY_FRAME, 0u) << keyFrame.id;
            if (keyFrame.id == newest.id) EXPECT_TRUE(keyFrame.pose.isApprox(newest.pose.matrix(), 1e-12));
        }
        std::vector<int> stored;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) stored.push_back(keyFrame.id);
        EXPECT_EQ(shown, stored);

        ASSERT_EQ(publisher.mapPoints.size(), map.mapPointCount());
        std::vector<int> seenByCurrent;
        for (const auto &[id, flags] : publisher.mapPoints) {
            if (flags & slam::SEEN_BY_CURRENT_KEY_FRAME) seenByCurrent.push_back(id);
        }
        std::vector<int> observed = map.observedMapPointIds(newest.id);
        // The published points are compared in the order they arrived, so the observed ids are
        // sorted to match. The equality therefore also requires the points to be published in
        // rising id order.
        std::sort(observed.begin(), observed.end());
        EXPECT_FALSE(observed.empty());
        EXPECT_EQ(seenByCurrent, observed);
    }
}

// The pose optimiser's view of a tracked key frame is drawn only for a
// publisher that takes it.
TEST_F(SlamStepOnWalk, ThePoseOptimiserViewIsDrawnOnlyForAPublisherThatTakesIt) {
    struct Case {
        bool connected;
        bool enabled;
        std::size_t images;
    };
    // No publisher at all, one that takes no channel, and one that takes this view. The middle
    // case shows that being connected is not enough.
    const std::vector<Case> cases = {{false, false, 0}, {true, false, 0}, {true, true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.connected) + std::to_string(c.enabled));
        test::RecordingDebugPublisher publisher;
        if (c.enabled) publisher.enabledChannels = {slam::DebugPublisher::POSE_OPTIMIZER_VIEW};
        // The count lives in the fixture's doubles and would otherwise carry over from the case
        // before.
        doubles.poseOptimizerDebugImages = 0;
        auto pipeline = build(parameters(), 0, c.connected ? &publisher : nullptr);
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 10}, result);
        std::size_t images = 0;
        for (const auto &image : publisher.images) {
            if (image.first != slam::DebugPublisher::POSE_OPTIMIZER_VIEW) continue;
            ++images;
            EXPECT_EQ(image.second.size(), walk->frames[0].frameSet->vioFrameMat(0, scratch)->size());
        }
        EXPECT_EQ(images, c.images);
        // The double counts the drawings it was asked for. Zero here means the view was never
        // drawn, not just drawn and then dropped before publishing.
        EXPECT_EQ(static_cast<std::size_t>(doubles.poseOptimizerDebugImages), c.images);
    }
}

} // namespace
