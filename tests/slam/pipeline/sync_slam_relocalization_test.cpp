// Relocalisation in a loaded map and loop closing in a growing one, on the
// generated walk with optimiser doubles. The loaded map's key frames lie on
// the ground-truth frame; the later inputs come in a drifted odometry frame,
// so a relocalised pose that matches ground truth was found in the map.

#include "slam/map/map_file.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SlamRelocalizationOnWalk : public test::PipelineOnWalk {
protected:
    void SetUp() override {
        test::PipelineOnWalk::SetUp();
        if (HasFatalFailure()) return;
        odometry::Parameters p = parameters();
        p.slam.redundancyDistance = 0.0f;
        p.slam.finalRemoveNewestKeyFrames = 0;
        p.slam.mapSavePath = folder.file("map.bin");
        auto pipeline = build(p);
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 8, 16, 24, 32}, result);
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

    ScratchFolder folder;
};

TEST_F(SlamRelocalizationOnWalk, TheFirstKeyFrameInALoadedMapRelocalisesToItsTruePose) {
    odometry::Parameters p = loadingParameters();
    auto pipeline = build(p, 20);
    EXPECT_FALSE(pipeline->isTracking());
    slam::Slam::Result result;
    pipeline->step(driftedInput(20, 20), result);
    EXPECT_TRUE(pipeline->isTracking());
    EXPECT_TRUE(pipeline->wasEverLocalised());
    EXPECT_TRUE(result.status);
    ASSERT_FALSE(result.poses.empty());
    const test::PoseError error = test::poseError(result.poses[0].worldToCamera, *walk, 20);
    RecordProperty("positionErrorMetres", std::to_string(error.metres));
    RecordProperty("angleErrorDegrees", std::to_string(error.degrees));
    EXPECT_LT(error.metres, 0.05);
    EXPECT_LT(error.degrees, 1.0);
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

class SlamLoopClosingOnWalk : public test::PipelineOnWalk {};

// Key frames from frames 0, 8, 16, 24, then frame 26: re-recognition (with no
// time separation asked) proposes an older key frame and the loop-closure
// double answers as the case says.
TEST_F(SlamLoopClosingOnWalk, AClosedLoopStoresALinkWithThreeTimesTheOdometryWeightsWhenAsked) {
    struct Case {
        bool closes;
        bool storeLinks;
        bool linkStored;
    };
    const std::vector<Case> cases = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.closes) + std::to_string(c.storeLinks));
        odometry::Parameters p = parameters();
        p.slam.redundancyDistance = 0.0f;
        p.slam.reRecognitionMinSeparation = 0;
        p.slam.addLoopClosureLinks = c.storeLinks;
        doubles.loopClosure = {};
        doubles.loopClosure.closes = c.closes;
        auto pipeline = build(p);
        slam::Slam::Result result;
        stepThrough(*pipeline, {0, 8, 16, 24, 26}, result);
        ASSERT_FALSE(doubles.loopClosure.calls.empty());
        const test::LoopClosureCall &call = doubles.loopClosure.calls.back();
        EXPECT_EQ(call.keyFrameId, 5);
        EXPECT_LT(call.candidateId, 5);
        EXPECT_FALSE(call.withIcpPose);
        EXPECT_GE(call.matches, 15u);
        EXPECT_EQ(call.maxIdGap, 6);

        const slam::Map &map = pipeline->slamMap();
        ASSERT_NE(map.findKeyFrame(5, false), nullptr);
        EXPECT_EQ(map.hasLoopClosure(5, call.candidateId), c.linkStored);
        if (!c.linkStored) continue;
        const slam::LoopClosureLink &link = pipeline->slamMap().loopClosure(5, call.candidateId);
        const slam::LinkWeights &odometry = map.odometryLink(4, 5).weights;
        for (std::size_t i = 0; i < odometry.size(); ++i) EXPECT_FLOAT_EQ(link.weights[i], 3.0f * odometry[i]);
        // The link holds the candidate-to-key-frame pose of the map.
        const util::SE3d expected = map.keyFrame(call.candidateId, false).pose.inverse() * map.keyFrame(5, false).pose;
        EXPECT_LT((link.relativePose.translation() - expected.translation()).norm(), 1e-9);
    }
}

} // namespace
