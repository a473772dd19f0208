// Relocalisation in a loaded map and loop closing in a growing one, on the
// generated walk with optimiser doubles. The loaded map's key frames lie on
// the ground-truth frame; the later inputs come in a drifted odometry frame,
// so a relocalised pose that matches ground truth was found in the map.

#include "slam/map/map_file.h"

#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/pipeline_walk.h"
#include "support/map_comparison.h"
#include "support/recording_debug_publisher.h"
#include "support/scratch_folder.h"
#include "util/base/map_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

class SlamRelocalizationOnWalk : public test::PipelineOnWalk {
protected:
    void SetUp() override {
        test::PipelineOnWalk::SetUp();
        if (HasFatalFailure()) return;
        saveWalkMap(folder.file("map.bin"), {0, 8, 16, 24, 32});
    }

    odometry::Parameters loadingParameters() const {
        odometry::Parameters p = parameters();
        p.slam.mapLoadPath = folder.file("map.bin");
        p.slam.fixedMap = true;
        // Tracked whenever the pose optimiser succeeds.
        p.slam.localMapTrackingMinMatches = 0;
        return p;
    }

    // In a session 10 s after the one that made the map.
    slam::Slam::Input driftedInput(std::size_t index, std::size_t previous) const {
        return test::driftedWalkInput(*walk, index, previous, 10.0);
    }

    slam::Slam::Input inputInOdometryWorld(std::size_t index, std::size_t previous,
                                           const util::SE3d &mapToOdometryWorld) const {
        return test::driftedWalkInput(*walk, index, previous, 10.0, mapToOdometryWorld);
    }

    // An odometry world turned half round about the vertical through the
    // camera at frame 30, as after an odometry reset: a pose guessed from it
    // looks away from everything the map holds.
    static util::SE3d turnedRound() {
        const Eigen::Vector3d centre = test::walkCameraToWorld(*walk, 30).block<3, 1>(0, 3);
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        return util::SE3d::fromTranslationQuaternion(centre - turn * centre, Eigen::Quaterniond(turn));
    }

    // Relocalises at frame 20, tracks at 22, then fails local-map tracking
    // at 24, 26 and 28 and is lost; `previous` ends at 28.
    void relocaliseThenGetLost(slam::SyncSlamImpl &pipeline, std::size_t &previous) {
        slam::Slam::Result result;
        for (std::size_t index : {20, 22, 24, 26, 28}) {
            doubles.poseOptimizerSucceeds = index <= 22;
            pipeline.step(driftedInput(index, previous), result);
            previous = index;
        }
        doubles.poseOptimizerSucceeds = true;
    }

    static std::vector<int> imageChannels(const test::RecordingDebugPublisher &publisher) {
        std::vector<int> channels;
        for (const auto &image : publisher.images) channels.push_back(image.first);
        return channels;
    }

    static double positionError(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &truthCameraToWorld) {
        return (worldToCamera.inverse().block<3, 1>(0, 3) - truthCameraToWorld.block<3, 1>(0, 3)).norm();
    }

    ScratchFolder folder;
};

// The first key frame relocalises in the map, but the odometry hears of it
// only once the next key frame, tracked in the map, agrees with it.
TEST_F(SlamRelocalizationOnWalk, TheFirstKeyFrameInALoadedMapRelocalisesToItsTruePoseOnceTheNextConfirmsIt) {
    odometry::Parameters p = loadingParameters();
    auto pipeline = build(p, 20);
    EXPECT_FALSE(pipeline->isTracking());
    slam::Slam::Result result;
    const slam::Slam::Input first = driftedInput(20, 20);
    pipeline->step(first, result);
    EXPECT_FALSE(pipeline->wasEverLocalised());
    EXPECT_FALSE(result.status);
    ASSERT_EQ(result.poses.size(), 1u);
    EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(first.poseTrail[0].cameraPose, 1e-9));
    EXPECT_LT(
        test::poseError(pipeline->slamMap().keyFramesReversed().begin()->pose.inverse().matrix(), *walk, 20).metres,
        0.05);

    pipeline->step(driftedInput(22, 20), result);
    EXPECT_TRUE(pipeline->isTracking());
    EXPECT_TRUE(pipeline->wasEverLocalised());
    EXPECT_TRUE(result.status);
    ASSERT_EQ(result.poses.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const test::PoseError error = test::poseError(result.poses[k].worldToCamera, *walk, 22 - 2 * k);
        RecordProperty("positionErrorMetres" + std::to_string(k), std::to_string(error.metres));
        EXPECT_LT(error.metres, 0.05) << k;
        EXPECT_LT(error.degrees, 1.0) << k;
    }
}

// The key frame after a relocalisation is tracked in the map (the pose
// optimiser double moves it by the case's shift): within 5 cm of where the
// relocalised key frame and the odometry put it the relocalisation stands;
// farther, or not tracked, it is withdrawn: the map is as loaded, the
// session relocalises again, and the odometry is told the pose it had.
TEST_F(SlamRelocalizationOnWalk, ARelocalisationTheNextKeyFrameDisagreesWithIsWithdrawn) {
    struct Case {
        double shiftMetres;
        bool tracked;
        bool confirmed;
    };
    const std::vector<Case> cases = {{0.0, true, true}, {0.03, true, true}, {0.1, true, false}, {0.0, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.shiftMetres) + (c.tracked ? " tracked" : " lost"));
        doubles.poseOptimizerShift.setZero();
        doubles.poseOptimizerSucceeds = true;
        auto pipeline = build(loadingParameters(), 20);
        const slam::Map &map = pipeline->slamMap();
        const auto loaded = slam::Map::build();
        slam::loadMap(*loaded, folder.file("map.bin"), false);
        const util::MapEventCounts before = util::mapEventCounts();
        slam::Slam::Result result;
        pipeline->step(driftedInput(20, 20), result);
        ASSERT_TRUE(pipeline->isTracking());

        doubles.poseOptimizerShift = Eigen::Vector3d(c.shiftMetres, 0.0, 0.0);
        doubles.poseOptimizerSucceeds = c.tracked;
        const slam::Slam::Input next = driftedInput(22, 20);
        pipeline->step(next, result);
        EXPECT_EQ(pipeline->isTracking(), c.confirmed);
        EXPECT_EQ(pipeline->wasEverLocalised(), c.confirmed);
        EXPECT_EQ(result.status, c.confirmed);
        EXPECT_EQ((util::mapEventCounts() - before).relocalisations, c.confirmed ? 1u : 0u);
        if (c.confirmed) {
            EXPECT_EQ(map.keyFrameCount(), loaded->keyFrameCount() + 1);
            continue;
        }
        EXPECT_EQ(test::mapDifference(map, *loaded), "");
        ASSERT_EQ(result.poses.size(), 1u);
        EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(next.poseTrail[0].cameraPose, 1e-9));

        // Nothing of the withdrawn one is left: the next input relocalises
        // from the odometry's own pose, as the first did.
        doubles.poseOptimizerShift.setZero();
        doubles.poseOptimizerSucceeds = true;
        const slam::Slam::Input again = driftedInput(24, 22);
        pipeline->step(again, result);
        EXPECT_TRUE(pipeline->isTracking());
        ASSERT_EQ(result.poses.size(), 1u);
        EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(again.poseTrail[0].cameraPose, 1e-9));
    }
    doubles.poseOptimizerShift.setZero();
    doubles.poseOptimizerSucceeds = true;
}

TEST_F(SlamRelocalizationOnWalk, AFixedMapSessionIsLostAfterThreeFailedStepsAndRelocalisesOnTheNext) {
    odometry::Parameters p = loadingParameters();
    auto pipeline = build(p, 20);
    const slam::Map &map = pipeline->slamMap();
    slam::Slam::Result result;
    std::size_t previous = 20;
    auto stepAt = [&](std::size_t index) {
        pipeline->step(driftedInput(index, previous), result);
        previous = index;
    };
    stepAt(20);
    ASSERT_TRUE(pipeline->isTracking());
    stepAt(22);
    // A fixed map keeps its loaded key frames and the newest of the session.
    EXPECT_EQ(map.keyFrameCount(), 6u);

    doubles.poseOptimizerSucceeds = false;
    for (std::size_t index : {24, 26}) {
        stepAt(index);
        EXPECT_TRUE(pipeline->isTracking()) << index;
        EXPECT_EQ(map.keyFrameCount(), 6u);
    }
    stepAt(28);
    EXPECT_FALSE(pipeline->isTracking());
    // The session's key frame went, and the pending one was not kept.
    EXPECT_EQ(map.keyFrameCount(), 5u);
    EXPECT_EQ(map.newKeyFrame(), nullptr);
    ASSERT_EQ(result.poses.size(), 1u);

    doubles.poseOptimizerSucceeds = true;
    stepAt(30);
    EXPECT_TRUE(pipeline->isTracking());
    EXPECT_EQ(map.keyFrameCount(), 6u);
}

// A relocalisation is counted once it is confirmed: the first key frame of
// the session and the one after getting lost, each when the key frame after
// it agrees; not the attempt the pose optimiser does not confirm, nor the key
// frames that only track.
TEST_F(SlamRelocalizationOnWalk, OnlyConfirmedRelocalisationsAreCounted) {
    auto pipeline = build(loadingParameters(), 20);
    const util::MapEventCounts before = util::mapEventCounts();
    std::size_t previous = 20;
    relocaliseThenGetLost(*pipeline, previous);
    EXPECT_EQ((util::mapEventCounts() - before).relocalisations, 1u);

    slam::Slam::Result result;
    doubles.poseOptimizerSucceeds = false;
    pipeline->step(driftedInput(30, previous), result);
    ASSERT_FALSE(pipeline->isTracking());
    EXPECT_EQ((util::mapEventCounts() - before).relocalisations, 1u);

    doubles.poseOptimizerSucceeds = true;
    pipeline->step(driftedInput(32, 30), result);
    EXPECT_EQ((util::mapEventCounts() - before).relocalisations, 1u);
    pipeline->step(driftedInput(34, 32), result);
    ASSERT_TRUE(result.status);
    const util::MapEventCounts counted = util::mapEventCounts() - before;
    EXPECT_EQ(counted.relocalisations, 2u);
    // A fixed map closes no loops.
    EXPECT_EQ(counted.loopClosuresApplied + counted.loopClosuresRefused, 0u);
}

// Frame 30 turned half round: re-recognition has nothing in view from the
// guessed pose, while the single-shot localiser, searching the whole map,
// places the same input at once in a pipeline that never localised.
TEST_F(SlamRelocalizationOnWalk, ThreeAttemptsWithoutReRecognitionCandidatesBringInTheSingleShotLocaliserOnTheThird) {
    {
        auto fresh = build(loadingParameters(), 30);
        slam::Slam::Result result;
        fresh->step(inputInOdometryWorld(30, 30, turnedRound()), result);
        ASSERT_TRUE(fresh->isTracking()) << "the single-shot localiser cannot place the turned input";
    }

    test::RecordingDebugPublisher publisher;
    publisher.enabledChannels = {slam::DebugPublisher::RE_RECOGNITION_MATCHES,
                                 slam::DebugPublisher::SINGLE_SHOT_LOCALIZATION};
    auto pipeline = build(loadingParameters(), 20, &publisher);
    const slam::Map &map = pipeline->slamMap();
    std::size_t previous = 20;
    relocaliseThenGetLost(*pipeline, previous);
    ASSERT_FALSE(pipeline->isTracking());
    ASSERT_TRUE(pipeline->wasEverLocalised());
    const std::size_t loadedKeyFrames = map.keyFrameCount();
    publisher.images.clear();

    slam::Slam::Result result;
    for (std::size_t index : {30, 32}) {
        SCOPED_TRACE(index);
        pipeline->step(inputInOdometryWorld(index, previous, turnedRound()), result);
        previous = index;
        EXPECT_FALSE(pipeline->isTracking());
        EXPECT_EQ(map.keyFrameCount(), loadedKeyFrames);
        EXPECT_TRUE(publisher.images.empty());
    }
    pipeline->step(inputInOdometryWorld(34, previous, turnedRound()), result);
    EXPECT_TRUE(pipeline->isTracking());
    EXPECT_EQ(imageChannels(publisher), std::vector<int>{slam::DebugPublisher::SINGLE_SHOT_LOCALIZATION});
    EXPECT_EQ(map.keyFrameCount(), loadedKeyFrames + 1);
    const slam::KeyFrame &relocalised = *map.keyFramesReversed().begin();
    EXPECT_LT(positionError(relocalised.pose.inverse().matrix(), test::walkCameraToWorld(*walk, 34)), 0.05);
}

// The single-shot localiser places the first key frame, but local-map
// tracking does not confirm it: the key frame goes back where the odometry
// put it, is reported and shown there as pending, and is then discarded.
TEST_F(SlamRelocalizationOnWalk, AFailedRelocalisationPutsTheKeyFrameBackAndShowsItAsPendingBeforeDiscardingIt) {
    test::RecordingDebugPublisher publisher;
    auto pipeline = build(loadingParameters(), 20, &publisher);
    const slam::Map &map = pipeline->slamMap();
    const std::size_t loadedKeyFrames = map.keyFrameCount();
    const int pendingId = map.keyFramesReversed().begin()->id + 1;
    doubles.poseOptimizerSucceeds = false;
    const slam::Slam::Input input = driftedInput(20, 20);
    slam::Slam::Result result;
    pipeline->step(input, result);

    // Asked only once the localiser accepted, that is moved, the key frame.
    const std::vector<int> &asked = publisher.askedChannels;
    ASSERT_NE(std::find(asked.begin(), asked.end(), slam::DebugPublisher::SINGLE_SHOT_LOCALIZATION), asked.end());
    EXPECT_FALSE(pipeline->isTracking());
    EXPECT_FALSE(result.status);
    // Nothing corrects the odometry yet: its pose is the input's.
    const Eigen::Matrix4d odometryWorldToCamera = input.poseTrail[0].cameraPose;
    ASSERT_EQ(result.poses.size(), 1u);
    EXPECT_TRUE(result.poses[0].worldToCamera.isApprox(odometryWorldToCamera, 1e-9));
    EXPECT_GT(positionError(odometryWorldToCamera, test::walkCameraToWorld(*walk, 20)), 0.2);

    std::vector<test::RecordingDebugPublisher::PublishedKeyFrame> pending;
    for (const auto &keyFrame : publisher.keyFrames) {
        if (keyFrame.flags & slam::PENDING_KEY_FRAME && keyFrame.id != slam::DebugPublisher::GHOST_KEY_FRAME_ID) {
            pending.push_back(keyFrame);
        }
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, pendingId);
    EXPECT_TRUE(pending[0].pose.isApprox(odometryWorldToCamera.inverse(), 1e-9));
    EXPECT_EQ(map.keyFrameCount(), loadedKeyFrames);
    EXPECT_EQ(map.newKeyFrame(), nullptr);
    // The localiser's matches were merged for the confirmation; all of it
    // was taken back.
    const auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder.file("map.bin"), false);
    EXPECT_EQ(test::mapDifference(map, *loaded), "");
}

// Lost after relocalising, re-recognition finds the key frame again and its
// matches are merged, but the pose optimiser does not confirm the pose: the
// map is left exactly as the step found it.
TEST_F(SlamRelocalizationOnWalk, AnUnconfirmedReRecognitionLeavesTheMapAsItWas) {
    test::RecordingDebugPublisher publisher;
    publisher.enabledChannels = {slam::DebugPublisher::RE_RECOGNITION_MATCHES};
    auto pipeline = build(loadingParameters(), 20, &publisher);
    const slam::Map &map = pipeline->slamMap();
    std::size_t previous = 20;
    relocaliseThenGetLost(*pipeline, previous);
    ASSERT_FALSE(pipeline->isTracking());
    const auto before = test::mapCopy(map);
    ASSERT_EQ(test::mapDifference(map, *before), "");
    publisher.images.clear();

    doubles.poseOptimizerSucceeds = false;
    slam::Slam::Result result;
    pipeline->step(driftedInput(30, previous), result);
    ASSERT_EQ(imageChannels(publisher), std::vector<int>{slam::DebugPublisher::RE_RECOGNITION_MATCHES});
    EXPECT_FALSE(pipeline->isTracking());
    EXPECT_EQ(map.newKeyFrame(), nullptr);
    EXPECT_EQ(test::mapDifference(map, *before), "");

    // The map still relocalises, and then keeps the merge.
    doubles.poseOptimizerSucceeds = true;
    pipeline->step(driftedInput(32, 30), result);
    EXPECT_TRUE(pipeline->isTracking());
    EXPECT_NE(test::mapDifference(map, *before), "");
}

// Lost after relocalising, the odometry restarts in a world half a metre
// from the one it had (the correction learnt at the first relocalisation no
// longer holds) and re-recognition finds the key frame again: the key frame
// moves to where the map's points put it, and the map's points keep their
// places (the session's own points are folded into them, not the reverse).
TEST_F(SlamRelocalizationOnWalk, AReRecognitionMovesTheKeyFrameIntoTheMapAndKeepsTheMapsPoints) {
    auto pipeline = build(loadingParameters(), 20);
    const slam::Map &map = pipeline->slamMap();
    const auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder.file("map.bin"), false);
    std::size_t previous = 20;
    relocaliseThenGetLost(*pipeline, previous);
    ASSERT_FALSE(pipeline->isTracking());

    slam::Slam::Result result;
    const util::SE3d restarted =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.4, 0.3, 0.0),
                                              Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()))) *
        test::odometryDrift();
    pipeline->step(inputInOdometryWorld(30, previous, restarted), result);
    ASSERT_TRUE(pipeline->isTracking());
    pipeline->step(inputInOdometryWorld(32, 30, restarted), result);
    ASSERT_TRUE(result.status);
    ASSERT_EQ(result.poses.size(), 2u);
    EXPECT_LT(positionError(result.poses[0].worldToCamera, test::walkCameraToWorld(*walk, 32)), 0.05);
    EXPECT_LT(positionError(result.poses[1].worldToCamera, test::walkCameraToWorld(*walk, 30)), 0.05);

    for (const slam::MapPoint &point : loaded->mapPoints()) {
        ASSERT_TRUE(map.hasMapPoint(point.id)) << point.id;
        EXPECT_LT((map.mapPoint(point.id).position - point.position).norm(), 1e-9) << point.id;
    }
}

// The single-shot view (6) comes from the first key frame in the loaded
// map, re-recognition's matches (4) from relocalising after getting lost;
// each is asked for and published only on a channel the publisher takes.
TEST_F(SlamRelocalizationOnWalk, RelocalisationImagesArePublishedOnlyOnTheChannelsThePublisherTakes) {
    constexpr int MATCHES = slam::DebugPublisher::RE_RECOGNITION_MATCHES;
    constexpr int SINGLE_SHOT = slam::DebugPublisher::SINGLE_SHOT_LOCALIZATION;
    struct Case {
        std::set<int> enabled;
        std::vector<int> published;
    };
    const std::vector<Case> cases = {{{}, {}}, {{SINGLE_SHOT}, {SINGLE_SHOT}}, {{MATCHES}, {MATCHES}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.published.size() == 1 ? c.published[0] : -1);
        test::RecordingDebugPublisher publisher;
        publisher.enabledChannels = c.enabled;
        auto pipeline = build(loadingParameters(), 20, &publisher);
        std::size_t previous = 20;
        relocaliseThenGetLost(*pipeline, previous);
        slam::Slam::Result result;
        pipeline->step(driftedInput(30, previous), result);
        ASSERT_TRUE(pipeline->isTracking());

        const std::vector<int> &asked = publisher.askedChannels;
        EXPECT_EQ(std::count(asked.begin(), asked.end(), SINGLE_SHOT), 1);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), MATCHES), 1);
        EXPECT_EQ(imageChannels(publisher), c.published);
        tracker::FrameSet::FrameList scratch;
        for (const auto &image : publisher.images) {
            EXPECT_EQ(image.second.size(), walk->frames[20].frameSet->vioFrameMat(0, scratch)->size());
        }
    }
}

class SlamLoopClosingOnWalk : public test::PipelineOnWalk {};

// Key frames from frames 0, 8, 16, 24, then frame 26: re-recognition (with no
// time separation asked) proposes an older key frame and the loop-closure
// double answers as the case says; each answer is counted as a loop applied
// or refused. A pose trail that does not reach back to
// the key frame before leaves the new one without an odometry link, and then
// without the weights a loop link takes.
TEST_F(SlamLoopClosingOnWalk, AClosedLoopStoresALinkWithThreeTimesTheOdometryWeightsWhenAsked) {
    struct Case {
        bool closes;
        bool storeLinks;
        bool trailReachesPrevious;
        bool linkStored;
    };
    const std::vector<Case> cases = {
        {true, true, true, true},
        {true, false, true, false},
        {false, true, true, false},
        {true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.closes) + std::to_string(c.storeLinks) + std::to_string(c.trailReachesPrevious));
        odometry::Parameters p = parameters();
        p.slam.redundancyDistance = 0.0f;
        p.slam.reRecognitionMinSeparation = 0;
        p.slam.addLoopClosureLinks = c.storeLinks;
        doubles.loopClosure = {};
        doubles.loopClosure.closes = c.closes;
        auto pipeline = build(p);
        const util::MapEventCounts before = util::mapEventCounts();
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 8, 16, 24}, result);
        stepThrough(*pipeline, {26}, result, c.trailReachesPrevious ? 24 : 26);
        ASSERT_FALSE(doubles.loopClosure.calls.empty());
        const test::LoopClosureCall &call = doubles.loopClosure.calls.back();
        EXPECT_EQ(call.keyFrameId, 5);
        EXPECT_LT(call.candidateId, 5);
        EXPECT_FALSE(call.withIcpPose);
        EXPECT_GE(call.matches, 15u);
        EXPECT_EQ(call.maxIdGap, 6);
        const util::MapEventCounts counted = util::mapEventCounts() - before;
        EXPECT_EQ(counted.loopClosuresApplied, doubles.loopClosure.calls.size() * c.closes);
        EXPECT_EQ(counted.loopClosuresRefused, doubles.loopClosure.calls.size() * !c.closes);
        EXPECT_EQ(counted.relocalisations, 0u);

        const slam::Map &map = pipeline->slamMap();
        ASSERT_NE(map.findKeyFrame(5, false), nullptr);
        EXPECT_EQ(map.hasOdometryLink(4, 5), c.trailReachesPrevious);
        EXPECT_EQ(map.hasLoopClosure(5, call.candidateId), c.linkStored);
        if (!c.linkStored) continue;
        const slam::LoopClosureLink &link = pipeline->slamMap().loopClosure(5, call.candidateId);
        const slam::LinkWeights &odometry = map.odometryLink(4, 5).weights;
        // Three times the odometry link's information: a third of its covariance.
        for (std::size_t i = 0; i < odometry.size(); ++i) EXPECT_FLOAT_EQ(link.weights[i], odometry[i] / 3.0f);
        // The link holds the candidate-to-key-frame pose of the map.
        const util::SE3d expected = map.keyFrame(call.candidateId, false).pose.inverse() * map.keyFrame(5, false).pose;
        EXPECT_LT((link.relativePose.translation() - expected.translation()).norm(), 1e-9);
    }
}

// The same walk with a registration double: switched on, ICP refines every
// odometry link after the first, refines the proposed loop (rejecting it,
// so the loop-closure optimiser is not asked) and searches by proximity;
// switched off, nothing of it runs whatever the other ICP switches say.
TEST_F(SlamLoopClosingOnWalk, WithoutIcpSwitchedOnNoRegistrationRunsWhateverTheOtherIcpSettings) {
    struct Case {
        bool icpEnabled;
        int odometryLinkRefinements;
        bool loopClosureOptimiserAsked;
    };
    const std::vector<Case> cases = {{false, 0, true}, {true, 4, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.icpEnabled);
        odometry::Parameters p = parameters();
        p.slam.redundancyDistance = 0.0f;
        p.slam.reRecognitionMinSeparation = 0;
        p.slam.icpEnabled = c.icpEnabled;
        p.slam.icpRefineVio = true;
        p.slam.icpRelocalization = true;
        p.slam.icpProximityDetection = true;
        withIcp = true;
        icpCalls = {};
        doubles.loopClosure = {};
        doubles.loopClosure.closes = true;
        auto pipeline = build(p);
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 8, 16, 24, 26}, result);

        EXPECT_EQ(icpCalls.odometryLinkRefinements, c.odometryLinkRefinements);
        if (c.icpEnabled) {
            EXPECT_GE(icpCalls.loopClosureRefinements, 1);
            EXPECT_GE(icpCalls.proximitySearches, 1);
        } else {
            EXPECT_EQ(icpCalls.total(), 0);
        }
        EXPECT_EQ(!doubles.loopClosure.calls.empty(), c.loopClosureOptimiserAsked);
        for (const test::LoopClosureCall &call : doubles.loopClosure.calls) EXPECT_FALSE(call.withIcpPose);
        EXPECT_FALSE(result.icpRefined);
    }
}

} // namespace
