// The SLAM side's step over stand-in optimisers and key-frame creator: what
// reaches the SLAM map, when it is optimised, what goes back, and what its
// destruction writes.

#include "aft/exchange/channel_back_end.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/slamside/slam_side_scenes.h"
#include "aft/slamside/slam_side_step.h"
#include "aft/window/sliding_window_part_doubles.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/optimized_calibration_validator.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "support/recording_debug_publisher.h"
#include "support/scratch_folder.h"
#include "support/slam_optimizer_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace slam_side_scenes;

class ThrowingValidator : public slam::OptimizedCalibrationValidator {
public:
    void addMap(const slam::Map &) override {}
    bool validate() override { throw std::runtime_error("Orvanta error: the calibration JSON does not parse"); }
};

// The step's parts: stand-in optimisers and key-frame creator, and a factor
// merger that removes plainly.
struct StepParts {
    test::OptimizerDoubles optimizers;
    window_doubles::PartCalls window;
    bool throwingValidator = false;
    std::function<void(const std::string &message)> reportSaveFailure;

    aft::SlamSideParts parts() {
        aft::SlamSideParts table;
        table.slam = optimizers.parts();
        table.slam.reportSaveFailure = reportSaveFailure;
        table.slam.buildCalibrationValidator = [this](const odometry::Parameters &) {
            std::unique_ptr<slam::OptimizedCalibrationValidator> validator;
            if (throwingValidator) validator = std::make_unique<ThrowingValidator>();
            return validator;
        };
        table.slidingWindow = window.parts();
        table.removalMethods.buildFactorMerger = [](const odometry::Parameters &) {
            return [](slam::Map &map, int keyFrameId, int, int) {
                map.removeKeyFrame(keyFrameId, false);
                return true;
            };
        };
        return table;
    }
};

// One step object over stand-in parts, with its message and response.
struct StepRun {
    StepParts parts;
    odometry::Parameters parameters;
    std::unique_ptr<aft::SyncSlam> step;
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;

    void build() { step = aft::buildSyncSlam(parameters, nullptr, parts.parts()); }
};

// A message carrying the circle chain of frames first..last, sharing the
// listed frames.
void fillMessage(aft::VioToSlamMessage &message, int first, int last, const std::vector<int> &sharedFrames,
                 bool imuLinks = true) {
    std::unique_ptr<slam::Map> chain = circleChain(first, last, imuLinks);
    slam::MapSlice slice;
    slice.fillFromMap(*chain, nullptr);
    slam::Map &map = message.mapForFill();
    slice.copyInto(*chain, map);
    key_frame_factors::addNormalizedCamera(map);
    message.sharedVariables.clear();
    for (int frame : sharedFrames) message.sharedVariables.insert({slam::VariableId::KEY_FRAME, idOfFrame(frame)});
}

// The SLAM map as the step's destruction saved it.
std::unique_ptr<slam::Map> savedMap(const std::string &path) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::loadMap(*map, path, false);
    return map;
}

// The saved map holds the chain's key frames at their poses, each following
// the same key frame as in the chain.
void expectChainOf(const slam::Map &saved, const slam::Map &truth) {
    EXPECT_EQ(keyFrameIds(saved), keyFrameIds(truth));
    for (const slam::KeyFrame &keyFrame : truth.keyFrames()) {
        const slam::KeyFrame *read = saved.findKeyFrame(keyFrame.id, false);
        ASSERT_NE(read, nullptr) << keyFrame.id;
        EXPECT_TRUE(read->pose.matrix().isApprox(keyFrame.pose.matrix(), 1e-12)) << keyFrame.id;
        EXPECT_EQ(read->previous ? read->previous->id : -1, keyFrame.previous ? keyFrame.previous->id : -1);
    }
}

TEST(SyncSlamStep, BundleAdjustmentRunsOnlyOnScheduleWithoutALoop) {
    struct Case {
        const char *name;
        bool onSchedule;
        unsigned interval;
        std::vector<std::string> expectedRuns;
    };
    const Case cases[] = {
        {"defaults: never", false, 1, {}},
        {"on schedule: every step", true, 1, {"local", "local", "local", "local"}},
        {"on schedule, interval 2", true, 2, {"local", "local"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun run;
        run.parameters.slam.useLocalBa = c.onSchedule;
        run.parameters.slam.slamStepInterval = c.interval;
        run.build();
        for (int k = 0; k < 4; ++k) {
            fillMessage(run.message, 3 * k, 3 * k + 3, {3 * k + 3});
            run.step->step(run.message, run.response);
            EXPECT_FALSE(run.response.failed);
        }
        EXPECT_EQ(run.parts.optimizers.bundleAdjuster.runs, c.expectedRuns);
    }
}

TEST(SyncSlamStep, RealignsOnlyQualifyingStepsBelowTheLimit) {
    // Every message's key frames arrive rolled by 5 degrees against their
    // odometry poses; a realignment takes the roll out of the whole map.
    StepRun run;
    run.parameters.slam.useLocalBa = true;
    run.parameters.slam.realignSteps = 3;
    run.build();
    const util::SE3d roll = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d::UnitX())));
    // A realigned step leaves the newest key frame tilted by less than it
    // arrived (by nothing when every key frame was equally rolled). The first
    // step brings two key frames, too few to count; the next two are
    // realigned; the third qualifying one reaches the limit of 3.
    const bool realigned[] = {false, true, true, false, false};
    int first = 0;
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const int last = k == 0 ? 1 : first + 2;
        fillMessage(run.message, first, last, {last});
        for (slam::KeyFrame &keyFrame : run.message.map->keyFrames()) keyFrame.pose = roll * keyFrame.odometryPose;
        run.step->step(run.message, run.response);
        ASSERT_FALSE(run.response.failed);
        const slam::KeyFrame *answered = run.response.map->findKeyFrame(idOfFrame(last), false);
        ASSERT_NE(answered, nullptr);
        const slam::KeyFrame &newest = *answered;
        const Eigen::Vector3d up = newest.pose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
        const Eigen::Vector3d odometryUp = newest.odometryPose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
        const double degrees = std::acos(std::clamp(up.dot(odometryUp), -1.0, 1.0)) * 180.0 / M_PI;
        EXPECT_EQ(degrees < 4.9, realigned[k]) << degrees << " degrees";
        if (k == 1) EXPECT_NEAR(degrees, 0.0, 1e-6);
        if (!realigned[k]) EXPECT_NEAR(degrees, 5.0, 1e-6);
        first = last;
    }
}

TEST(SyncSlamStep, AFailedScheduledAdjustmentFailsTheResponse) {
    StepRun run;
    run.parts.optimizers.bundleAdjuster.status = slam::BundleAdjuster::FAILED;
    run.parameters.slam.useLocalBa = true;
    run.build();
    fillMessage(run.message, 0, 3, {3});
    run.step->step(run.message, run.response);
    EXPECT_TRUE(run.response.failed);
    EXPECT_TRUE(run.response.sharedVariables.empty());
    // The next step starts clean.
    run.parts.optimizers.bundleAdjuster.status = slam::BundleAdjuster::NOT_OPTIMIZED;
    fillMessage(run.message, 3, 5, {5});
    run.step->step(run.message, run.response);
    EXPECT_FALSE(run.response.failed);
    EXPECT_FALSE(run.response.sharedVariables.empty());
}

TEST(SyncSlamStep, AMessageThatSharesNothingIsMergedAndItsPointsCulledButNotItsKeyFrames) {
    struct Case {
        const char *name;
        std::vector<int> sharedFrames;
        std::vector<int> expectedFrames;
        std::vector<int> expectedAnswer;
    };
    std::vector<int> everyFrame;
    for (int f = 0; f <= 20; ++f) everyFrame.push_back(f);
    const Case cases[] = {
        {"shares nothing", {}, everyFrame, {}},
        // The first segment, 0 to 12, is condensed.
        {"shares the newest", {20}, {0, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        StepRun run;
        run.parameters.slam.mapSavePath = folder.file("map.bin");
        run.build();
        fillMessage(run.message, 0, 20, c.sharedFrames);
        // Seen only by frame 8, twelve key frames behind the newest: aged.
        // Seen only by frame 20: stays.
        addPoint(*run.message.map, 1, {idOfFrame(8)}, true);
        addPoint(*run.message.map, 2, {idOfFrame(20)}, true);
        run.response.sharedVariables = {{slam::VariableId::KEY_FRAME, 1}};
        run.step->step(run.message, run.response);
        EXPECT_FALSE(run.response.failed);
        std::vector<int> answered;
        for (const slam::VariableId &variable : run.response.sharedVariables) answered.push_back(variable.id);
        std::vector<int> expectedIds;
        for (int f : c.expectedAnswer) expectedIds.push_back(idOfFrame(f));
        EXPECT_EQ(answered, expectedIds);
        run.step.reset();

        std::unique_ptr<slam::Map> saved = savedMap(run.parameters.slam.mapSavePath);
        // The map file keeps ids, not frame numbers.
        std::vector<int> expectedKeyFrames;
        for (int f : c.expectedFrames) expectedKeyFrames.push_back(idOfFrame(f));
        EXPECT_EQ(keyFrameIds(*saved), expectedKeyFrames);
        std::vector<int> points;
        for (const slam::MapPoint &point : saved->mapPoints()) points.push_back(point.id);
        EXPECT_EQ(points, std::vector<int>{2});
    }
}

TEST(SyncSlamStep, MergesOnlyWhatTheSlamMapLacks) {
    ScratchFolder folder;
    StepRun run;
    run.parameters.slam.mapSavePath = folder.file("map.bin");
    run.build();
    fillMessage(run.message, 0, 3, {3});
    run.step->step(run.message, run.response);
    // The next message repeats frame 3, moved: the SLAM map keeps its own.
    fillMessage(run.message, 3, 6, {6});
    run.message.map->keyFrame(idOfFrame(3), false).pose = util::SE3d();
    run.step->step(run.message, run.response);
    EXPECT_FALSE(run.response.failed);
    run.step.reset();

    std::unique_ptr<slam::Map> saved = savedMap(run.parameters.slam.mapSavePath);
    // Frame 4 follows the SLAM map's frame 3, which kept its pose.
    expectChainOf(*saved, *circleChain(0, 6, true));
}

TEST(SyncSlamStep, AFailedSegmentRecoveryFailsTheResponse) {
    StepRun run;
    run.build();
    fillMessage(run.message, 0, 20, {20});
    run.message.map->odometryLink(idOfFrame(5), idOfFrame(6)).recoveredImuFactor.weightedJacobian[0] =
        std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    run.step->step(run.message, run.response);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(run.response.failed);
    EXPECT_TRUE(run.response.sharedVariables.empty());
}

TEST(SyncSlamStep, TheAbsoluteAlignmentReachesTheVioSideOnce) {
    StepRun run;
    run.parts.window.alignedFromStep = 0;
    run.parts.window.alignment =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond::Identity());
    run.parameters.slam.useAbsolutePosePrior = true;
    run.build();
    int transforms = 0;
    for (int k = 0; k < 4; ++k) {
        fillMessage(run.message, 2 * k, 2 * k + 2, {2 * k + 2});
        run.step->step(run.message, run.response);
        if (run.response.hasMapTransform) {
            ++transforms;
            EXPECT_EQ(k, 0);
            EXPECT_TRUE(run.response.mapTransform.translation().isApprox(Eigen::Vector3d(1.0, 2.0, 3.0)));
        }
    }
    EXPECT_EQ(transforms, 1);
    EXPECT_EQ(run.parts.window.alignerUpdates, 1);
}

TEST(SyncSlamStep, TheDebugViewShowsTheSlamMapWithTheKeyFramesSharedAfterTheStep) {
    StepRun run;
    test::RecordingDebugPublisher publisher;
    run.step = aft::buildSyncSlam(run.parameters, &publisher, run.parts.parts());
    // Frames 0..3 with a point that frames 2 and 3 see: only the newest is
    // shared back (two points would be needed, and more than ten).
    fillMessage(run.message, 0, 3, {2, 3});
    addPoint(*run.message.map, 1, {idOfFrame(2), idOfFrame(3)}, false);
    run.step->step(run.message, run.response);
    ASSERT_FALSE(run.response.failed);
    std::vector<int> published, shared;
    for (const auto &keyFrame : publisher.keyFrames) {
        published.push_back(keyFrame.id);
        if (keyFrame.flags & slam::SHARED_WITH_BACK_END) shared.push_back(keyFrame.id);
    }
    EXPECT_EQ(published, keyFrameIds(*circleChain(0, 3, true)));
    EXPECT_EQ(shared, std::vector<int>{idOfFrame(3)});
}

TEST(SyncSlamStep, AFailedFinalAdjustmentWritesNoMapAndFailsTheSessionsSave) {
    struct Case {
        const char *name;
        bool savesMap;
        std::string expectedError;
    };
    const Case cases[] = {
        {"map to save: the session is told", true, "failed to write map to {map}: the final bundle adjustment failed"},
        {"only the JSON map", false, "the final bundle adjustment failed: no map is written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        StepRun run;
        std::vector<std::string> reported;
        run.parts.reportSaveFailure = [&](const std::string &message) { reported.push_back(message); };
        run.parameters.slam.finalBa = true;
        run.parameters.slam.finalBaRounds = 3;
        const std::string mapPath = folder.file("map.bin");
        if (c.savesMap) run.parameters.slam.mapSavePath = mapPath;
        run.parameters.slam.mapJsonPath = folder.file("map.json");
        run.build();
        fillMessage(run.message, 0, 3, {3});
        run.step->step(run.message, run.response);
        run.parts.optimizers.bundleAdjuster.status = slam::BundleAdjuster::FAILED;
        testing::internal::CaptureStderr();
        run.step.reset();
        std::string expected = c.expectedError;
        if (expected.find("{map}") != std::string::npos) expected.replace(expected.find("{map}"), 5, mapPath);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: " + expected + "\n");
        if (c.savesMap) {
            EXPECT_EQ(reported, std::vector<std::string>{"Orvanta error: " + expected});
        } else {
            EXPECT_TRUE(reported.empty());
        }
        EXPECT_EQ(run.parts.optimizers.bundleAdjuster.runs, std::vector<std::string>{"global"});
        EXPECT_FALSE(std::filesystem::exists(mapPath));
        EXPECT_FALSE(std::filesystem::exists(run.parameters.slam.mapJsonPath));
    }
}

TEST(SyncSlamStep, TheSavedMapReadsBackWithItsKeyFramesAndMapPoints) {
    ScratchFolder folder;
    StepRun run;
    run.parameters.slam.finalBa = true;
    run.parameters.slam.finalBaRounds = 2;
    run.parameters.slam.mapSavePath = folder.file("map.bin");
    run.build();
    fillMessage(run.message, 0, 6, {6}, false);
    addPoint(*run.message.map, 1, {idOfFrame(5), idOfFrame(6)}, true);
    addPoint(*run.message.map, 2, {idOfFrame(6)}, false);
    run.step->step(run.message, run.response);
    run.step.reset();
    EXPECT_EQ(run.parts.optimizers.bundleAdjuster.runs, (std::vector<std::string>{"global", "global"}));

    std::unique_ptr<slam::Map> loaded = savedMap(run.parameters.slam.mapSavePath);
    expectChainOf(*loaded, *circleChain(0, 6, false));
    ASSERT_EQ(loaded->mapPointCount(), 2u);
    EXPECT_EQ(loaded->mapPointObservationCount(1), 2u);
    EXPECT_TRUE(loaded->hasDescriptorObservations(1));
    EXPECT_FALSE(loaded->hasDescriptorObservations(2));
}

TEST(SyncSlamStep, DestructionReportsWhatItCannotWriteAndGoesOn) {
    ScratchFolder folder;
    StepRun run;
    run.parts.throwingValidator = true;
    run.parameters.calibrationJson = "{not json";
    run.parameters.slam.calibrationResultPath = folder.file("calibration.json");
    run.parameters.slam.optimizeCameraRotation = true;
    run.parameters.slam.mapSavePath = folder.file("no-such-folder/map.bin");
    run.parameters.slam.mapJsonPath = folder.file("map.json");
    run.build();
    fillMessage(run.message, 0, 3, {3});
    run.step->step(run.message, run.response);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run.step.reset());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Orvanta ERROR: the calibration JSON does not parse\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Orvanta ERROR: "), errors.rfind("Orvanta ERROR: ")) << errors;
    // What comes after the failures is still written.
    EXPECT_TRUE(std::filesystem::exists(run.parameters.slam.mapJsonPath));
}

TEST(SyncSlamStep, ALoopClosureIntervalOfZeroIsRefused) {
    StepRun run;
    run.parameters.slam.slamStepInterval = 0;
    try {
        run.build();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Orvanta error: slam.useAft with slam.useSlam requires slam.slamStepInterval > 0");
    }
}

// Moves a pose by `offset`.
util::SE3d moved(const util::SE3d &pose, const Eigen::Vector3d &offset) {
    return util::SE3d::fromTranslationQuaternion(pose.translation() + offset, pose.rotation());
}

// Moves every key frame of the map by 1 cm along x: SLAM learnt something.
void shiftKeyFrames(slam::Map &map) {
    for (slam::KeyFrame &keyFrame : map.keyFrames()) {
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(
            keyFrame.pose.translation() + Eigen::Vector3d(0.01, 0.0, 0.0), keyFrame.pose.rotation());
    }
}

TEST(SyncSlamStep, TheAnswerCarriesTheSharedKeyFrameAtSlamsEstimate) {
    // The newest key frame is always shared, and goes back whether SLAM moved
    // it or not: the window holds it, at its own estimate when SLAM learnt
    // nothing about it.
    struct Case {
        const char *name;
        bool onSchedule;
        bool adjustmentMoves;
        bool aligned;
    };
    const Case cases[] = {
        {"defaults: no adjustment", false, false, false},
        {"an adjustment that moved the key frames", true, true, false},
        {"an adjustment that left them", true, false, false},
        {"the absolute alignment only", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun run;
        run.parameters.slam.useLocalBa = c.onSchedule;
        if (c.adjustmentMoves) run.parts.optimizers.bundleAdjuster.adjust = shiftKeyFrames;
        if (c.aligned) {
            run.parameters.slam.useAbsolutePosePrior = true;
            run.parts.window.alignedFromStep = 0;
            run.parts.window.alignment = util::SE3d::fromTranslationQuaternion(
                Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
        }
        run.build();
        for (int k = 0; k < 2; ++k) {
            fillMessage(run.message, 3 * k, 3 * k + 3, {3 * k + 3});
            run.step->step(run.message, run.response);
            ASSERT_FALSE(run.response.failed);
            const int newest = idOfFrame(3 * k + 3);
            ASSERT_EQ(run.response.sharedVariables.size(), 1u);
            EXPECT_EQ(run.response.sharedVariables[0].id, newest);
            ASSERT_TRUE(run.response.map);
            const slam::KeyFrame *answer = run.response.map->findKeyFrame(newest, false);
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(run.response.map->keyFrameCount(), 1u);
            // SLAM's copy is the sent one, moved as its map was moved. The
            // alignment is made once, in the first step; a later message
            // comes from a window already moved.
            util::SE3d expected = run.message.map->keyFrame(newest, false).pose;
            if (c.aligned && k == 0) expected = run.parts.window.alignment * expected;
            if (c.adjustmentMoves) expected = moved(expected, Eigen::Vector3d(0.01, 0.0, 0.0));
            EXPECT_TRUE(answer->pose.matrix().isApprox(expected.matrix(), 1e-12));
        }
    }
}

TEST(SyncSlamStep, TheWindowKeepsItsNewerEstimateOfAKeyFrameSlamDidNotMove) {
    // The window sends frames 0..6, then improves its estimate of frame 6
    // before the answer arrives (as it does while an asynchronous SLAM step
    // runs). SLAM's untouched copy must not overwrite it; SLAM's move of the
    // copy it was sent must reach it, on top of the window's newer estimate.
    // Either way the window holds it in its next adjustment.
    for (const bool slamMoves : {false, true}) {
        SCOPED_TRACE(slamMoves ? "SLAM moved it" : "SLAM did not move it");
        StepParts parts;
        if (slamMoves) parts.optimizers.bundleAdjuster.adjust = shiftKeyFrames;
        odometry::Parameters parameters;
        parameters.slam.slamStartKeyFrames = 0;
        parameters.slam.asyncSlam = false;
        parameters.slam.useLocalBa = slamMoves;
        std::unique_ptr<aft::SlamBackEnd> backEnd =
            aft::buildBackEnd(parameters, nullptr, aft::syncSlamBuilder(parts.parts()));
        std::unique_ptr<slam::Map> window = circleChain(0, 6, true);
        key_frame_factors::addNormalizedCamera(*window);
        std::shared_ptr<tracker::FrameSet> noFrames;
        aft::AbsolutePoseSamples noSamples;
        ASSERT_TRUE(backEnd->sendUpdates(*window, noFrames, noSamples));

        const int newest = idOfFrame(6);
        slam::KeyFrame &keyFrame = window->keyFrame(newest, false);
        const Eigen::Vector3d sent = keyFrame.pose.translation();
        const Eigen::Vector3d improved = sent + Eigen::Vector3d(0.0, 0.004, 0.0);
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(improved, keyFrame.pose.rotation());

        bool failed = false;
        ASSERT_TRUE(backEnd->fetchResponses(*window, true, failed));
        EXPECT_FALSE(failed);
        const Eigen::Vector3d after = window->keyFrame(newest, false).pose.translation();
        const Eigen::Vector3d slamMove = slamMoves ? Eigen::Vector3d(0.01, 0.0, 0.0) : Eigen::Vector3d::Zero();
        EXPECT_TRUE(after.isApprox(improved + slamMove, 1e-12));
        ASSERT_EQ(backEnd->updatedKeyFrames().size(), 1u);
        EXPECT_EQ(backEnd->updatedKeyFrames()[0].id, newest);
        // Shared either way: the window's culling keeps it.
        EXPECT_TRUE(backEnd->sharedVariables().contains({slam::VariableId::KEY_FRAME, newest}));
    }
}

// Moves the key frames of frame numbers up to 12 by 1 cm along x, as an
// adjustment around an old loop key frame would.
void shiftOldKeyFrames(slam::Map &map) {
    for (slam::KeyFrame &keyFrame : map.keyFrames()) {
        if (keyFrame.frameNumber > 12) continue;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(
            keyFrame.pose.translation() + Eigen::Vector3d(0.01, 0.0, 0.0), keyFrame.pose.rotation());
    }
}

TEST(SyncSlamStep, ThePriorAndTheAnchorsGoBackOnlyForKeyFramesSlamMoved) {
    // Frames 0..30 in one message, all seeing twelve points; the newest five
    // are shared. SLAM's untouched copies are the window's own older
    // estimates: a prior around them, or anchors fixed at them, would pull the
    // window back.
    enum class Moved { NONE, ALL, OLD };
    struct Case {
        const char *name;
        bool densePrior;
        Moved moved;
    };
    const Case cases[] = {
        {"dense prior, SLAM moved nothing", true, Moved::NONE},
        {"dense prior, SLAM moved all", true, Moved::ALL},
        {"dense prior, SLAM moved only old key frames", true, Moved::OLD},
        {"anchors, SLAM moved nothing", false, Moved::NONE},
        {"anchors, SLAM moved all", false, Moved::ALL},
        {"anchors, SLAM moved only old key frames", false, Moved::OLD},
    };
    const std::vector<int> sharedFrames = {26, 27, 28, 29, 30};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun run;
        run.parameters.slam.fullMarginalization = c.densePrior;
        run.parameters.slam.slamFixedKeyFrames = !c.densePrior;
        // An adjustment on every step; the stand-in moves what the case says.
        run.parameters.slam.useLocalBa = true;
        // No realignment: it turns the whole map, which moves every key frame.
        run.parameters.slam.realignSteps = 1;
        if (c.moved == Moved::ALL) run.parts.optimizers.bundleAdjuster.adjust = shiftKeyFrames;
        if (c.moved == Moved::OLD) run.parts.optimizers.bundleAdjuster.adjust = shiftOldKeyFrames;
        run.build();
        fillMessage(run.message, 0, 30, sharedFrames);
        std::vector<int> allKeyFrames = keyFrameIds(*run.message.map);
        for (int point = 1; point <= 12; ++point) addPoint(*run.message.map, point, allKeyFrames, false);
        run.step->step(run.message, run.response);

        std::vector<int> sharedIds;
        for (int frame : sharedFrames) sharedIds.push_back(idOfFrame(frame));
        // What is shared does not depend on what SLAM moved.
        std::vector<int> answeredShared;
        for (const slam::VariableId &variable : run.response.sharedVariables) answeredShared.push_back(variable.id);
        EXPECT_EQ(answeredShared, sharedIds);
        ASSERT_TRUE(run.response.map);
        const std::vector<int> answered = keyFrameIds(*run.response.map);
        if (c.densePrior) {
            if (c.moved != Moved::ALL) EXPECT_FALSE(run.response.failed);
            EXPECT_EQ(run.response.hasMarginalPrior, c.moved == Moved::ALL);
            EXPECT_EQ(answered, c.moved == Moved::ALL ? std::vector<int>{sharedIds[0]} : std::vector<int>{});
            continue;
        }
        EXPECT_FALSE(run.response.failed);
        EXPECT_FALSE(run.response.hasMarginalPrior);
        int anchors = 0;
        for (int id : answered) {
            const bool shared = std::find(sharedIds.begin(), sharedIds.end(), id) != sharedIds.end();
            anchors += shared ? 0 : 1;
            const int frame = run.response.map->keyFrame(id, false).frameNumber;
            if (c.moved == Moved::OLD) EXPECT_LE(frame, 12) << "untouched key frame " << id << " went back";
        }
        if (c.moved == Moved::NONE) EXPECT_TRUE(answered.empty());
        if (c.moved != Moved::NONE) EXPECT_GT(anchors, 0);
        if (c.moved == Moved::ALL) {
            for (int id : sharedIds) EXPECT_NE(std::find(answered.begin(), answered.end(), id), answered.end()) << id;
        }
    }
}

// Two messages over frames 0..3 and 3..6; eleven points seen by frames 3 and
// 6 make 3 co-visible enough to be shared back. Before the second message
// the window has improved its estimates of frames 1..3: frame 3 goes again
// in the message's map, 1 and 2 as older estimates (with one of a key frame
// SLAM never held).
struct ImprovedWindow {
    const Eigen::Vector3d improvement{0.0, 0.004, -0.003};
    const Eigen::Vector3d improvedVelocity{0.5, -0.25, 0.125};

    void firstMessage(aft::VioToSlamMessage &message) const {
        fillMessage(message, 0, 3, {3});
        for (int point = 1; point <= 11; ++point) addPoint(*message.map, point, {idOfFrame(2), idOfFrame(3)}, false);
        message.olderEstimates.clear();
    }

    void secondMessage(aft::VioToSlamMessage &message) const {
        fillMessage(message, 3, 6, {3, 6});
        for (int point = 1; point <= 11; ++point) addPoint(*message.map, point, {idOfFrame(3), idOfFrame(6)}, false);
        slam::KeyFrame &resent = message.map->keyFrame(idOfFrame(3), false);
        resent.pose = moved(resent.pose, improvement);
        message.map->speedAndBias(idOfFrame(3)).velocity = improvedVelocity;
        message.olderEstimates.clear();
        std::unique_ptr<slam::Map> truth = circleChain(0, 3, true);
        for (int frame : {1, 2}) {
            aft::WindowKeyFrameEstimate &estimate = message.olderEstimates.emplace_back();
            estimate.id = idOfFrame(frame);
            estimate.pose = moved(truth->keyFrame(idOfFrame(frame), false).pose, improvement);
            estimate.hasSpeedAndBias = true;
            estimate.speedAndBias = truth->speedAndBias(idOfFrame(frame));
            estimate.speedAndBias.velocity = improvedVelocity;
        }
        aft::WindowKeyFrameEstimate &unknown = message.olderEstimates.emplace_back();
        unknown.id = idOfFrame(40);
    }

    // Where SLAM should hold frame `frame` after the second merge.
    Eigen::Vector3d expected(int frame, bool follows) const {
        const Eigen::Vector3d first = circleChain(frame, frame, true)->keyFrames().begin()->pose.translation();
        return follows && frame >= 1 && frame <= 3 ? Eigen::Vector3d(first + improvement) : first;
    }
};

TEST(SyncSlamStep, ScheduledAdjustmentsStartFromTheWindowsNewestEstimates) {
    // SLAM's copy of a key frame is the window's estimate when the key frame
    // was first sent. An adjustment from those copies, answered back as fixed
    // key frames, would pull the window to its own stale estimates.
    StepRun run;
    run.parameters.slam.useLocalBa = true;
    std::vector<std::map<int, Eigen::Vector3d>> positions, velocities;
    run.parts.optimizers.bundleAdjuster.adjust = [&](slam::Map &map) {
        positions.emplace_back();
        velocities.emplace_back();
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            positions.back()[keyFrame.frameNumber] = keyFrame.pose.translation();
            velocities.back()[keyFrame.frameNumber] = map.speedAndBias(keyFrame.id).velocity;
        }
        shiftKeyFrames(map);
    };
    run.build();
    const ImprovedWindow window;
    window.firstMessage(run.message);
    run.step->step(run.message, run.response);
    ASSERT_FALSE(run.response.failed);
    window.secondMessage(run.message);
    run.step->step(run.message, run.response);
    ASSERT_FALSE(run.response.failed);

    ASSERT_EQ(positions.size(), 2u);
    for (int frame = 1; frame <= 6; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(positions[1].count(frame));
        EXPECT_TRUE(positions[1].at(frame).isApprox(window.expected(frame, true), 1e-12));
        const bool improved = frame <= 3;
        EXPECT_EQ(velocities[1].at(frame) == window.improvedVelocity, improved);
    }
    // Frame 0 is no longer in the window: it keeps what SLAM made of it.
    EXPECT_TRUE(positions[1].at(0).isApprox(window.expected(0, false) + Eigen::Vector3d(0.01, 0.0, 0.0), 1e-12));
    EXPECT_EQ(positions[1].count(40), 0u);

    // Frame 3 goes back adjusted from the window's newest estimate.
    std::vector<int> answered;
    for (const slam::VariableId &variable : run.response.sharedVariables) answered.push_back(variable.id);
    ASSERT_EQ(answered, (std::vector<int>{idOfFrame(3), idOfFrame(6)}));
    const slam::KeyFrame *answer = run.response.map->findKeyFrame(idOfFrame(3), false);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->pose.translation().isApprox(window.expected(3, true) + Eigen::Vector3d(0.01, 0.0, 0.0), 1e-12));
}

TEST(SyncSlamStep, EstimatesFilledBeforeTheWindowTookSlamsLastMoveDoNotUndoIt) {
    // With pipelined answers the window may fill the second message before
    // it applied the answer to the first, in which SLAM moved frame 3 (as a
    // loop closure would): those estimates lack SLAM's move, and SLAM keeps
    // its own copies. Filled after the answer, they are taken.
    for (const bool answerApplied : {false, true}) {
        SCOPED_TRACE(answerApplied ? "filled after the answer" : "filled before the answer");
        StepRun run;
        run.parameters.slam.useLocalBa = true;
        std::vector<std::map<int, Eigen::Vector3d>> positions;
        run.parts.optimizers.bundleAdjuster.adjust = [&](slam::Map &map) {
            positions.emplace_back();
            for (const slam::KeyFrame &keyFrame : map.keyFrames())
                positions.back()[keyFrame.frameNumber] = keyFrame.pose.translation();
            shiftKeyFrames(map);
        };
        run.build();
        const ImprovedWindow window;
        window.firstMessage(run.message);
        run.message.number = 1;
        run.step->step(run.message, run.response);
        ASSERT_FALSE(run.response.failed);
        ASSERT_EQ(run.response.answeredMessage, 1u);
        ASSERT_GT(run.response.map->keyFrameCount(), 0u);
        window.secondMessage(run.message);
        run.message.number = 2;
        run.message.appliedAnswer = answerApplied ? 1 : 0;
        run.step->step(run.message, run.response);
        ASSERT_FALSE(run.response.failed);

        ASSERT_EQ(positions.size(), 2u);
        for (int frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            const Eigen::Vector3d expected = answerApplied
                                                 ? window.expected(frame, true)
                                                 : window.expected(frame, false) + Eigen::Vector3d(0.01, 0, 0);
            EXPECT_TRUE(positions[1].at(frame).isApprox(expected, 1e-12));
        }
    }
}

TEST(SyncSlamStep, WithoutScheduledAdjustmentsSlamKeepsItsFirstCopies) {
    // Nothing in a step moves SLAM's copies then; the window's newer
    // estimates are not used, even when a message carries them. The final
    // adjustment shows the map as the steps left it.
    StepRun run;
    run.parameters.slam.finalBa = true;
    std::map<int, Eigen::Vector3d> positions, velocities;
    run.parts.optimizers.bundleAdjuster.adjust = [&](slam::Map &map) {
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            positions[keyFrame.frameNumber] = keyFrame.pose.translation();
            velocities[keyFrame.frameNumber] = map.speedAndBias(keyFrame.id).velocity;
        }
    };
    run.build();
    const ImprovedWindow window;
    window.firstMessage(run.message);
    run.step->step(run.message, run.response);
    window.secondMessage(run.message);
    run.step->step(run.message, run.response);
    ASSERT_FALSE(run.response.failed);
    EXPECT_TRUE(run.parts.optimizers.bundleAdjuster.runs.empty());
    run.step.reset();
    EXPECT_EQ(run.parts.optimizers.bundleAdjuster.runs, std::vector<std::string>{"global"});

    ASSERT_EQ(positions.size(), 7u);
    for (int frame = 0; frame <= 6; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(positions.at(frame).isApprox(window.expected(frame, false), 1e-12));
        EXPECT_NE(velocities.at(frame), window.improvedVelocity);
    }
}

TEST(SyncSlamStep, TheBuilderBuildsTheSlamSidesStep) {
    StepRun run;
    aft::SyncSlam::Builder builder = aft::syncSlamBuilder(run.parts.parts());
    run.parameters.slam.slamExchangeInterval = 3;
    std::unique_ptr<aft::SyncSlam> step = builder(run.parameters, nullptr);
    ASSERT_TRUE(step);
    // The key-frame creator hands out the SLAM side's map-point ids.
    EXPECT_FALSE(run.parts.window.creatorIsVioSide);
    ASSERT_TRUE(run.parts.window.creatorParameters);
    EXPECT_EQ(run.parts.window.creatorParameters->slam.slamExchangeInterval, 3u);
}

} // namespace
