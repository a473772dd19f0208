// What the VIO side builds its parts with, what it hands the key-frame
// creator of each sample, and its own alignment to absolute poses when it
// runs without SLAM.

#include "slam/pipeline/debug_map_publishing.h"
#include "support/exception_message.h"
#include "support/recording_debug_publisher.h"
#include "sync_vio_front.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using window_doubles::Front;

// Each setting that the VIO side overrides gets a value here that differs from its replacement, so
// a field left alone or filled from the wrong source shows up as a wrong number: localBaKeyFrames
// goes from 4 to the trail length 23, mapOptimizerIterations from 9 to 3, and
// mapOptimizerInitialLambda from 0.5 to 2e-5.
TEST(SyncVioBuild, ThePartsBesideTheSlamBackEndWorkWithTheVioSidesCopyOfTheParameters) {
    Front front;
    odometry::Parameters &caller = front.parameters;
    caller.slam.useSlam = true;
    caller.core.visualUpdateMaxTracks = 17;
    caller.core.cameraTrailLength = 23;
    caller.slam.vioOptimizerIterations = 3;
    caller.slam.vioSinglePrecisionSolver = true;
    caller.slam.vioOptimizerInitialLambda = 2e-5f;
    caller.slam.mapOptimizerIterations = 9;
    caller.slam.mapOptimizerInitialLambda = 0.5f;
    caller.slam.baMaxMapPoints = 600;
    caller.slam.localBaKeyFrames = 4;
    caller.slam.descriptorFeatureCount = 500;
    // The snapshot is needed because caller is a reference into front: comparing with caller
    // itself would miss a change that the build wrote back into it.
    const odometry::Parameters callerCopy = caller;
    front.build();

    // The back end is the exception: it gets the caller's record unchanged, with none of the
    // overrides checked below.
    ASSERT_TRUE(front.calls.backEndParameters);
    EXPECT_TRUE(*front.calls.backEndParameters == callerCopy);

    // copy points at the recorded parameters' holder, so the assertion checks that a record was
    // made before anything dereferences it twice.
    for (const auto *copy : {&front.calls.creatorParameters, &front.calls.cullingParameters}) {
        ASSERT_TRUE(*copy);
        const odometry::ParametersSlam &slam = (*copy)->slam;
        EXPECT_EQ(slam.descriptorFeatureCount, 0u);
        EXPECT_TRUE(slam.useSlidingWindowSolver);
        // The window adjusts as many map points as any bundle adjustment:
        // the filter's per-frame track count (17 here, 10 by default) would
        // leave it a handful of points and mostly inertial.
        EXPECT_EQ(slam.baMaxMapPoints, 600u);
        // The number of key frames adjusted follows cameraTrailLength, not the caller's
        // localBaKeyFrames of 4.
        EXPECT_EQ(slam.localBaKeyFrames, 23u);
        EXPECT_EQ(slam.mapOptimizerIterations, 3u);
        EXPECT_TRUE(slam.singlePrecisionSolver);
        EXPECT_EQ(slam.mapOptimizerInitialLambda, 2e-5f);
        // Nothing else differs.
        odometry::Parameters restored = **copy;
        // Putting the six overridden fields back must give the caller's record again, which proves
        // that no other field was touched. A further override on the VIO side needs its own check
        // above and its own line here.
        restored.slam.descriptorFeatureCount = caller.slam.descriptorFeatureCount;
        restored.slam.useSlidingWindowSolver = caller.slam.useSlidingWindowSolver;
        restored.slam.localBaKeyFrames = caller.slam.localBaKeyFrames;
        restored.slam.mapOptimizerIterations = caller.slam.mapOptimizerIterations;
        restored.slam.singlePrecisionSolver = caller.slam.singlePrecisionSolver;
        restored.slam.mapOptimizerInitialLambda = caller.slam.mapOptimizerInitialLambda;
        EXPECT_TRUE(restored == callerCopy);
    }
    EXPECT_TRUE(front.calls.creatorIsVioSide);
}

// The publishers are passed as a pair, the VIO side's first. The checks compare addresses, so
// swapping the two would fail even though both are of the same type.
TEST(SyncVioBuild, EachSideGetsItsDebugPublisherAndTheCullingSeesTheSharedKeyFrames) {
    test::RecordingDebugPublisher vioSide;
    test::RecordingDebugPublisher slamSide;
    Front withSlam;
    withSlam.parameters.slam.useSlam = true;
    withSlam.build({&vioSide, &slamSide});
    EXPECT_EQ(withSlam.calls.creatorPublisher, &vioSide);
    EXPECT_EQ(withSlam.calls.backEndPublisher, &slamSide);
    // The culling must hold the address of the shared list itself: a copy taken at build time
    // would not follow later changes to it.
    EXPECT_EQ(withSlam.calls.cullingShared, &withSlam.calls.shared);

    // Both publishers are still handed over here, yet no back end is built to use the second, and
    // the culling gets null in place of a shared list.
    Front alone;
    alone.build({&vioSide, &slamSide});
    EXPECT_FALSE(alone.calls.backEndParameters);
    EXPECT_EQ(alone.calls.cullingShared, nullptr);
}

// Each row takes away what its name says and gives the exact text expected. The rows that expect
// no exception pin the other half of the rule: a missing part is refused only when the settings
// call for it.
TEST(SyncVioBuild, AMissingPartTheSettingsNeedIsRefused) {
    struct Case {
        std::string name;
        std::function<void(odometry::Parameters &)> settings;
        // Takes both records because the bundle adjuster's builder is in the SLAM parts while the
        // others are in the sliding-window parts.
        std::function<void(aft::SlidingWindowParts &, slam::SlamParts &)> remove;
        std::string error;
    };
    const auto notAvailable = [](const std::string &role) {
        return "Orvanta error: The " + role + " is not available in this build.";
    };
    const auto none = [](odometry::Parameters &) {};
    const auto withSlam = [](odometry::Parameters &p) { p.slam.useSlam = true; };
    const auto withAbsolutePoses = [](odometry::Parameters &p) { p.slam.useAbsolutePosePrior = true; };
    const std::vector<Case> cases = {
        {"key-frame creator", none, [](auto &p, auto &) { p.buildKeyFrameCreator = nullptr; },
         notAvailable("sliding-window key-frame creator")},
        {"culling", none, [](auto &p, auto &) { p.buildVioMapCulling = nullptr; }, notAvailable("VIO map culling")},
        {"bundle adjuster", none, [](auto &, auto &s) { s.buildBundleAdjuster = nullptr; },
         notAvailable("bundle adjuster")},
        {"back end with SLAM", withSlam, [](auto &p, auto &) { p.buildSlamBackEnd = nullptr; },
         notAvailable("sliding-window SLAM back end")},
        {"back end without SLAM", none, [](auto &p, auto &) { p.buildSlamBackEnd = nullptr; }, "<no exception>"},
        {"aligner with absolute poses", withAbsolutePoses,
         [](auto &p, auto &) { p.buildAbsolutePoseAligner = nullptr; }, notAvailable("absolute-pose aligner")},
        {"sample attachment with absolute poses", withAbsolutePoses,
         [](auto &p, auto &) { p.addAbsolutePoseSample = nullptr; }, notAvailable("absolute-pose sample attachment")},
        {"absolute-pose parts without absolute poses", none,
         [](auto &p, auto &) {
             p.buildAbsolutePoseAligner = nullptr;
             p.addAbsolutePoseSample = nullptr;
         },
         "<no exception>"},
    };
    // Calls SyncVio::build directly, since the parts have to be altered before the build. They are
    // made afresh for each row, so a part removed by one row is present again in the next.
    for (const Case &c : cases) {
        window_doubles::PartCalls calls;
        test::OptimizerDoubles optimizers;
        odometry::Parameters parameters;
        c.settings(parameters);
        aft::SlidingWindowParts parts = calls.parts();
        slam::SlamParts slamParts = optimizers.parts();
        c.remove(parts, slamParts);
        EXPECT_EQ(errorOf([&] { aft::SyncVio::build(parameters, {}, slamParts, parts); }), c.error) << c.name;
    }
}

// Each row changes a single setting of a new Front, so the refusal can be put down to that
// setting. The whole message is compared, so rewording one means changing its row too.
TEST(SyncVioBuild, SettingsItCannotRunWithAreRefused) {
    struct Case {
        std::function<void(odometry::Parameters &)> settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        // Only the classic pipeline supports these.
        {[](odometry::Parameters &p) { p.slam.useLandmarks = true; }, "Orvanta error: x:83"},
        {[](odometry::Parameters &p) { p.slam.mapLoadPath = "map.bin"; }, "Orvanta error: x:84"},
        {[](odometry::Parameters &p) { p.slam.icpEnabled = true; }, "Orvanta error: x:85"},
        // Only a record filled from configuration text has this checked.
        {[](odometry::Parameters &p) { p.slam.slamExchangeInterval = 0; },
         "Orvanta error: slam.slamExchangeInterval must be at least 1, got 0."},
    };
    for (const Case &c : cases) {
        Front front;
        c.settings(front.parameters);
        EXPECT_EQ(errorOf([&] { front.build(); }), c.error) << c.error;
    }
}

TEST(SyncVioBuild, TheKeyFrameCreatorGetsEachSampleLessTheFixedOffsets) {
    struct Case {
        std::vector<double> gyroscopeOffset;
        std::vector<double> accelerometerOffset;
        Eigen::Vector3f gyroscope;
        Eigen::Vector3f accelerometer;
    };
    // The first row gives gyroscope (0.375, -0.5, 1.5) and accelerometer about (-0.9, 2.2, 9.05).
    // Its offsets are exact in both double and float, so narrowing them to float loses nothing and
    // the results can be compared for equality.
    const Eigen::Vector3f gyroscope(0.5f, -0.25f, 1.0f);
    const Eigen::Vector3f accelerometer(0.1f, 0.2f, 9.8f);
    const std::vector<Case> cases = {
        {{0.125, 0.25, -0.5},
         {1.0, -2.0, 0.75},
         gyroscope - Eigen::Vector3f(0.125f, 0.25f, -0.5f),
         accelerometer - Eigen::Vector3f(1.0f, -2.0f, 0.75f)},
        // Only a list of three values is an offset.
        {{0.0}, {1.0, 2.0}, gyroscope, accelerometer},
    };
    for (const Case &c : cases) {
        Front front;
        front.parameters.core.initialGyroBias = c.gyroscopeOffset;
        front.parameters.core.initialAccBias = c.accelerometerOffset;
        front.build();
        slam::SlamAft::Sample sample;
        sample.time = 1.5;
        sample.hasFrame = true;
        sample.gyroscope = gyroscope;
        sample.accelerometer = accelerometer;
        sample.referencePosition = Eigen::Vector3d(1.0, 2.0, 3.0);
        // Eigen's constructor takes w first, so this is a half turn about x. It differs from the
        // identity, so an orientation lost on the way would be noticed.
        sample.referenceOrientation = Eigen::Quaternionf(0.0f, 1.0f, 0.0f, 0.0f);
        ASSERT_NE(front.vio->addSample(sample), nullptr);
        ASSERT_TRUE(front.processFrame());

        ASSERT_EQ(front.calls.samples.size(), 1u);
        const slam::SlamAft::Sample &seen = front.calls.samples[0];
        EXPECT_EQ(seen.gyroscope, c.gyroscope);
        EXPECT_EQ(seen.accelerometer, c.accelerometer);
        EXPECT_EQ(seen.time, 1.5);
        EXPECT_EQ(seen.referencePosition, sample.referencePosition);
        // Compares component by component, so even the same rotation with its sign flipped would
        // fail: the reference values must pass through unaltered.
        EXPECT_EQ(seen.referenceOrientation.coeffs(), sample.referenceOrientation.coeffs());
        // The step's result carries the same sample.
        EXPECT_EQ(front.calls.conversions.at(0).imu.gyroscope, c.gyroscope);
        EXPECT_EQ(front.calls.conversions.at(0).imu.accelerometer, c.accelerometer);
    }
}

TEST(SyncVioBuild, ASampleHandsBackTheKeyFrameItBegan) {
    Front front;
    front.build();
    EXPECT_TRUE(front.addSample(true));
    EXPECT_EQ(front.begun->id, 1);
    EXPECT_EQ(front.begun->pose.translation(), Eigen::Vector3d(1.0, 0.0, 0.0));
    // Completes the first step before the next sample arrives; that sample then begins key frame
    // 2, not key frame 1 again.
    front.processFrame();
    EXPECT_TRUE(front.addSample(true));
    EXPECT_EQ(front.begun->id, 2);
    EXPECT_EQ(front.begun->pose.translation(), Eigen::Vector3d(2.0, 0.0, 0.0));
    // The step's result names the key frame the sample began.
    front.processFrame();
    EXPECT_EQ(front.result.newest->id, 2);
}

// The alignment takes (id, 0, 0) to (0, id, 0) and then adds (1, 2, 3), so key frame 2 ends at (1,
// 4, 3). Applying it twice would take key frame 1 on from (1, 3, 3) to (-2, 3, 6), which the
// position check would catch.
TEST(SyncVioBuild, WithoutSlamTheMapMovesIntoTheAbsoluteFrameExactlyOnce) {
    Front front;
    front.parameters.slam.useAbsolutePosePrior = true;
    front.build();
    front.calls.alignedFromStep = 3;
    // A quarter turn about the vertical and a shift.
    front.calls.alignment = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    // Two steps follow the alignment on step 3, enough to show both a repeated move and a further
    // call to the aligner.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(front.frameStep());

    // Asked on steps 1 to 3, then dropped.
    EXPECT_EQ(front.calls.alignerUpdates, 3);
    const slam::Map &map = *front.calls.map;
    EXPECT_TRUE(map.isAbsoluteAligned());
    // Key frames 1 to 3 (at x = 1, 2, 3) were moved once; 4 and 5 came later.
    for (int id = 1; id <= 5; ++id) {
        const Eigen::Vector3d expected = id <= 3 ? Eigen::Vector3d(1.0, 2.0 + id, 3.0) : Eigen::Vector3d(id, 0.0, 0.0);
        EXPECT_LT((map.keyFrame(id, false).pose.translation() - expected).norm(), 1e-12) << id;
    }
    // Key frames start with the identity rotation, so after the move key frame 1's rotation is the
    // alignment's own. This catches a move that shifts positions but leaves orientations behind.
    EXPECT_LT(std::abs(map.keyFrame(1, false).pose.rotation().angularDistance(front.calls.alignment.rotation())),
              1e-12);
    EXPECT_EQ(map.keyFrame(4, false).pose.rotation().coeffs(), Eigen::Quaterniond::Identity().coeffs());

    // Every step's sample became a prior of its key frame.
    for (int id = 1; id <= 5; ++id) {
        // Samples become priors before, on and after the aligning step alike. Exactly one per key
        // frame means that none was lost or attached twice.
        const std::vector<slam::KeyFramePrior> &priors = map.keyFramePriors(id);
        ASSERT_EQ(priors.size(), 1u) << id;
        EXPECT_EQ(priors[0].kind, 1);
        EXPECT_EQ(priors[0].time, 100.0 + id);
    }
}

TEST(SyncVioBuild, WithoutSlamASampleForAKeyFrameOutsideTheWindowIsDropped) {
    Front front;
    front.parameters.slam.useAbsolutePosePrior = true;
    front.build();
    // No key frame has id 99, so the first step's sample has nowhere to go; -1 lets the second
    // step's sample go to its own key frame.
    front.calls.attachToKeyFrame = 99;
    front.frameStep();
    front.calls.attachToKeyFrame = -1;
    front.frameStep();
    const slam::Map &map = *front.calls.map;
    // The dropped sample must neither fall back to the key frame of its step nor wait for a later
    // one, so key frame 1 has no prior and key frame 2 has just one.
    EXPECT_TRUE(map.keyFramePriors(1).empty());
    // Only the second step's own sample became a prior.
    ASSERT_EQ(map.keyFramePriors(2).size(), 1u);
    EXPECT_EQ(map.keyFramePriors(2)[0].time, 102.0);
    EXPECT_FALSE(map.isAbsoluteAligned());
}

TEST(SyncVioBuild, WithSlamTheSamplesWaitForTheNextExchangeAndTheMapIsNotAlignedHere) {
    Front front;
    front.parameters.slam.useSlam = true;
    front.parameters.slam.useAbsolutePosePrior = true;
    front.parameters.slam.slamExchangeInterval = 4;
    front.build();
    // An alignment would be ready from the first step, so the zero updates below mean that the
    // aligner is not asked at all, not that it had no answer yet.
    front.calls.alignedFromStep = 1;
    for (int i = 0; i < 8; ++i) front.frameStep();
    // One pending sample per key frame, handed over (and emptied) by the send.
    EXPECT_EQ(front.calls.sendSteps, (std::vector<int>{4, 8}));
    // With an interval of 4, eight steps send twice. If the pending samples were not emptied by
    // the first send, the second count would be 8.
    EXPECT_EQ(front.calls.sentSampleCounts, (std::vector<std::size_t>{4, 4}));
    EXPECT_EQ(front.calls.alignerUpdates, 0);
    EXPECT_FALSE(front.calls.map->isAbsoluteAligned());
    EXPECT_TRUE(front.calls.map->keyFramePriors(1).empty());
}

TEST(SyncVioBuild, EachFrameStepShowsTheWindowToTheVioSidesPublisher) {
    test::RecordingDebugPublisher vioSide;
    Front front;
    front.parameters.slam.useSlam = true;
    // A null publisher for the SLAM side is accepted even with SLAM on.
    front.build({&vioSide, nullptr});
    front.optimizers.bundleAdjuster.debugObservations = {{2, 40, 0, true}};
    // The shared camera has the same number as key frame 2 on purpose: matching by number alone,
    // without the kind of variable, would wrongly mark that key frame as shared.
    front.calls.shared = {{slam::VariableId::KEY_FRAME, 1}, {slam::VariableId::CAMERA, 2}};
    front.frameStep();
    front.frameStep();

    EXPECT_EQ(vioSide.beginCalls, 2);
    EXPECT_EQ(vioSide.endCalls, 2);
    // The second view: both key frames, the one SLAM shares marked so (the
    // shared camera 2 is no key frame).
    ASSERT_EQ(vioSide.keyFrames.size(), 3u);
    // The recorder keeps the key frames of both views in one list: the first view adds one and the
    // second adds two, so entries 1 and 2 belong to the second view.
    const auto &first = vioSide.keyFrames[1];
    const auto &second = vioSide.keyFrames[2];
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    // Tests only the one bit, so other flags may be set on either key frame without affecting the
    // result.
    EXPECT_NE(first.flags & slam::SHARED_WITH_BACK_END, 0u);
    EXPECT_EQ(second.flags & slam::SHARED_WITH_BACK_END, 0u);
    // The last adjustment's observations, once per view.
    ASSERT_EQ(vioSide.debugObservations.size(), 2u);
    EXPECT_EQ(vioSide.debugObservations[1].mapPointId, 40);
}

} // namespace
