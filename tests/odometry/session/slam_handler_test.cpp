// The filter back end's SLAM handler against a SLAM double whose results the
// tests hand back: which frames become key frames and when, what an input
// carries, how results are collected and applied, and its failures.

#include "odometry/slambridge/slam_handler.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "odometry/update/visual_update.h"

#include "session_scene.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using odometry::SlamHandler;

// Keeps every input with its result handle; the test completes them.
class RecordingSlam : public slam::Slam {
public:
    struct Call {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> handle;
        int submittedAt = -1;
    };
    std::vector<Call> calls;
    int currentFrame = -1;
    // Completes each result at once with a key frame of its own input.
    bool answerAtOnce = false;

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        auto handle = std::make_shared<AsyncResult>();
        handle->rearm();
        if (answerAtOnce) handle->promise.set_value(resultFor(input->frameNumber));
        calls.push_back({std::move(input), handle, currentFrame});
        return handle;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}

    static std::shared_ptr<Result> resultFor(int frameNumber, int mapPointId = 1) {
        auto result = std::make_shared<Result>();
        Result::Pose &pose = result->poses.emplace_back();
        pose.frameNumber = frameNumber;
        Result::MapPoint &point = result->mapPoints.emplace_back();
        point.id = mapPointId;
        point.trackId = 7;
        point.position = Eigen::Vector3d(0, 0, 3);
        return result;
    }
    std::vector<int> submittedFrames() const {
        std::vector<int> out;
        for (const Call &call : calls) out.push_back(call.input->frameNumber);
        return out;
    }
};

// Records what the handler asks of the point clouds.
class RecordingPointClouds : public odometry::PointCloudHandler {
public:
    std::vector<std::size_t> lidarListSizes;
    // "depth n" and "colour n" for the frame sets given depth and coloured.
    std::vector<std::string> depthCalls;
    void processLidar(const odometry::PoseTrailView &, odometry::LidarSampleList &samples, util::PointCloud &, int,
                      double, const Eigen::Matrix4d &) override {
        lidarListSizes.push_back(samples.size());
    }
    void colorDepthPointCloud(tracker::FrameSet &set, const tracker::FrameSet::FrameList &frames) override {
        depthCalls.push_back("colour " + std::to_string(set.sequenceIndex) + (frames.empty() ? " without frames" : ""));
    }
    void computeDepth(tracker::FrameSet &set) override {
        depthCalls.push_back("depth " + std::to_string(set.sequenceIndex));
    }
    void collectTrackPoints(odometry::EKFVioAdapter &, const odometry::PoseTrailTracks &,
                            const tracker::FrameSet::FrameList &, const tracker::FrameSet &,
                            std::vector<odometry::TrackPoint> &) override {}
    void attachFeatureDepths(tracker::FrameSet &, const tracker::FrameSet::FrameList &,
                             std::vector<tracker::Feature> &) override {}
    void connectDebugVisualization(odometry::PointCloudVisualization *) override {}
};

// The handler with a real filter, track store and visual update, fed the
// still stereo scene one frame set at a time.
struct HandlerRig {
    // Layouts replaced on a set whose frames still read them; first, so that
    // they go last.
    std::vector<std::shared_ptr<const tracker::FrameSetConfig>> replacedLayouts;
    test::StillStereoScene scene;
    odometry::Parameters &parameters = scene.parameters;
    std::unique_ptr<odometry::SessionContext> context;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::PoseTrailTracks> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::CoordinateTransformer> transformer;
    RecordingPointClouds pointClouds;
    RecordingSlam *slam = nullptr;
    std::unique_ptr<SlamHandler> handler;
    odometry::TrackerControl::Output tracked;
    tracker::FrameSet::FrameList vioFrames;
    std::vector<odometry::PointFeature> points;
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    int trackingStatus = 2;
    bool giveCameraMatrix = true;

    HandlerRig() { parameters.slam.useSlam = true; }
    // The handler waits for every pending result when it goes: answer those
    // the test left open.
    ~HandlerRig() {
        // Without a handler the SLAM double went with its failed construction.
        if (handler && slam) {
            for (RecordingSlam::Call &call : slam->calls) {
                try {
                    call.handle->promise.set_value(nullptr);
                } catch (const std::future_error &) {
                }
            }
        }
        handler.reset();
    }

    void build() {
        context = std::make_unique<odometry::SessionContext>(parameters);
        context->buildSlam = [this](const odometry::Parameters &) {
            auto double_ = std::make_unique<RecordingSlam>();
            slam = double_.get();
            return double_;
        };
        const odometry::Parameters &own = *context->parameters;
        filter = odometry::EKF::build(own);
        store = std::make_unique<odometry::PoseTrailTracks>(own);
        store->addFrame(0, 0.0, 0.0);
        adapter = odometry::EKFVioAdapter::build(*filter, *store, own);
        visualUpdate = odometry::VisualUpdate::build(own);
        transformer = odometry::CoordinateTransformer::build(own);
        handler = SlamHandler::build(*context, *transformer, pointClouds);
    }

    // One frame set through the handler, the way the frame stage calls it.
    SlamHandler::StepResult frame(std::shared_ptr<tracker::FrameSet> set = nullptr, bool added = true) {
        if (!set) set = scene.frameSet(0.0);
        const int n = set->sequenceIndex;
        const double t = 1.0 + 0.1 * n;
        set->time = t;
        filter->setTime(t);
        odometry::PoseTrailTracks::Entry &current = store->newestEntry();
        current.frameNumber = n;
        current.time = t;
        if (added) {
            const int dropped = store->addFrame(n, t, t);
            const int length = static_cast<int>(parameters.core.cameraTrailLength);
            filter->augmentPoseTrail(dropped >= length ? -1 : dropped - 1);
        }
        set->getVioFrames(vioFrames);
        if (giveCameraMatrix) transformer->setCameraMatrix(vioFrames[0]->imuToCamera());
        slam->currentFrame = n;
        SlamHandler::Step step;
        step.filter = filter.get();
        step.trackStore = store.get();
        step.vioAdapter = adapter.get();
        step.pointFeatures = &points;
        step.visualUpdate = visualUpdate.get();
        step.trackingStatus = trackingStatus;
        step.frameSet = set;
        step.lidarSamples = &lidar;
        step.vioFrames = &vioFrames;
        step.trackerOutput = &tracked;
        step.frameAdded = added;
        return handler->process(step);
    }
    void frames(int count) {
        for (int i = 0; i < count; ++i) frame();
    }
    // A frame set whose frames carry key points with descriptors and no
    // image (no image pool holds it).
    std::shared_ptr<tracker::FrameSet> describedFrameSet() {
        auto set = scene.frameSet(0.0);
        set->images = {};
        auto config = tracker::FrameSetConfig::clone(*set->config);
        config->descriptorKind = tracker::DESCRIPTORS_ORB;
        config->allFrames = {0, 1};
        // The frames keep reading their records from the layout they were
        // built with: it must outlive them.
        replacedLayouts.push_back(set->config);
        set->config = std::move(config);
        return set;
    }
};

TEST(SlamHandler, DefaultsTakeAKeyFrameEveryEightFramesAndSubmitEachEightFramesLater) {
    HandlerRig rig;
    rig.build();
    // Not tracking at first: the first candidate waits for it.
    rig.trackingStatus = 1;
    rig.frames(3);
    rig.trackingStatus = 2;
    rig.frames(35);
    ASSERT_EQ(rig.slam->submittedFrames(), (std::vector<int>{3, 11, 19, 27}));
    for (const RecordingSlam::Call &call : rig.slam->calls) {
        EXPECT_EQ(call.submittedAt, call.input->frameNumber + 8);
        ASSERT_FALSE(call.input->poseTrail.empty());
        EXPECT_EQ(call.input->poseTrail.front().frameNumber, call.input->frameNumber)
            << "no pose newer than the key frame";
        EXPECT_EQ(call.input->frameSet->sequenceIndex, call.input->frameNumber);
    }
}

TEST(SlamHandler, ACandidateGivenDepthHasItsCloudColouredNext) {
    for (const bool depth : {false, true}) {
        HandlerRig rig;
        rig.parameters.tracker.slamDepthPointCloud = true;
        rig.parameters.tracker.depthPointCloud = depth;
        rig.build();
        rig.frames(12);
        const std::vector<std::string> expected =
            depth ? std::vector<std::string>{"depth 1", "colour 1", "depth 9", "colour 9"} : std::vector<std::string>{};
        EXPECT_EQ(rig.pointClouds.depthCalls, expected) << "depth point clouds " << depth;
    }
}

TEST(SlamHandler, KeyFrameSelectionFollowsTheIntervalAndTheCandidateWindow) {
    struct Case {
        const char *name;
        unsigned interval, window;
        std::vector<int> submitted;
    };
    // Window 3, interval 8: candidates 1, 2, 3 tie (no feature has a depth)
    // and the earliest wins; the next window opens 8 - 3/2 = 7 frames later.
    for (const Case &c : {Case{"every frame", 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                          Case{"windows of three", 8, 3, {1, 8}}}) {
        HandlerRig rig;
        rig.parameters.slam.keyframeCandidateInterval = c.interval;
        rig.parameters.slam.keyframeCandidateWindow = c.window;
        rig.build();
        rig.frames(21);
        EXPECT_EQ(rig.slam->submittedFrames(), c.submitted) << c.name;
    }
}

// A window of three picks the earliest of three tied candidates, so the key
// frame is older than the frame set it is submitted at even without a delay;
// its pose trail must still start at its own frame.
TEST(SlamHandler, AKeyFramesPoseTrailStartsAtItsOwnFrameWhateverTheDelay) {
    for (const unsigned delay : {0u, 8u}) {
        HandlerRig rig;
        rig.parameters.slam.keyframeCandidateInterval = 8;
        rig.parameters.slam.keyframeCandidateWindow = 3;
        rig.parameters.slam.delayFrames = delay;
        rig.build();
        rig.frames(30);
        ASSERT_FALSE(rig.slam->calls.empty()) << "delay " << delay;
        for (const RecordingSlam::Call &call : rig.slam->calls) {
            ASSERT_FALSE(call.input->poseTrail.empty());
            EXPECT_LT(call.input->frameNumber, call.submittedAt) << "delay " << delay;
            EXPECT_EQ(call.input->poseTrail.front().frameNumber, call.input->frameNumber) << "delay " << delay;
        }
    }
}

TEST(SlamHandler, AFrameSetWithoutImagesOrDescriptorsSwitchesEveryFrameModeOnForGood) {
    HandlerRig rig;
    rig.build();
    rig.frames(2); // candidate 1 taken
    auto blind = rig.scene.frameSet(0.0);
    blind->images = {};
    rig.frame(blind);
    EXPECT_EQ(rig.slam->calls.size(), 0u);

    // From now on each eligible frame set is a key frame, and one carrying
    // descriptors says that the mode changed.
    testing::internal::CaptureStderr();
    rig.frame(rig.describedFrameSet());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: Switching SLAM mode.\n");
    rig.frames(12);
    // Candidate 1, then every frame set from 3 on; 2 had nothing to give.
    EXPECT_EQ(rig.slam->submittedFrames(), (std::vector<int>{1, 3, 4, 5, 6, 7}));
}

TEST(SlamHandler, ConfigurationsSlamCannotRunWithFailConstruction) {
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> change;
        std::string error;
    };
    for (const Case &c : {
             Case{"trail too short", [](odometry::Parameters &p) { p.core.cameraTrailLength = 13; },
                  "Orvanta error: Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
                  "slam.waitForResultsFrames (4) + 1"},
             Case{"trail just long enough", [](odometry::Parameters &p) { p.core.cameraTrailLength = 14; },
                  "<no exception>"},
             Case{"partial frame sets", [](odometry::Parameters &p) { p.tracker.allowMissingCameraFrames = true; },
                  "Orvanta error: x:204"},
         }) {
        HandlerRig rig;
        c.change(rig.parameters);
        EXPECT_EQ(errorOf([&] { rig.build(); }), c.error) << c.name;
    }
}

TEST(SlamHandler, OfTwoReadyResultsOnlyTheOlderIsApplied) {
    HandlerRig rig;
    rig.parameters.slam.keyframeCandidateInterval = 0;
    rig.build();
    rig.frames(10); // every frame a key frame: 0 and 1 submitted
    ASSERT_EQ(rig.slam->calls.size(), 2u);
    rig.slam->calls[0].handle->promise.set_value(RecordingSlam::resultFor(0, 100));
    rig.slam->calls[1].handle->promise.set_value(RecordingSlam::resultFor(1, 200));
    const SlamHandler::StepResult result = rig.frame();
    EXPECT_TRUE(result.applied);
    ASSERT_EQ(rig.handler->mapPoints().size(), 1u);
    EXPECT_EQ(rig.handler->mapPoints()[0].id, 100);
    EXPECT_EQ(rig.handler->mapPointIndex().at(7), 0);
    EXPECT_FALSE(rig.frame().applied) << "the newer one was removed unapplied";
}

TEST(SlamHandler, OutputsCloseOnTheMapAQuarterOfTheWayPerKeyFrame) {
    // Maps a few centimetres off the odometry: neither left there nor
    // reached in one step.
    for (double shift : {0.04, 0.08}) {
        SCOPED_TRACE(shift);
        HandlerRig rig;
        rig.parameters.slam.keyframeCandidateInterval = 0;
        rig.build();
        rig.frames(10);
        ASSERT_GE(rig.slam->calls.size(), 2u);
        // The still camera sits where the filter's current pose puts it.
        const Eigen::Matrix4d odometryPose = odometry::worldToCameraAt(
            rig.filter->posePosition(-1), rig.filter->poseOrientation(-1), rig.transformer->cameraMatrix());
        Eigen::Matrix4d mapShift = Eigen::Matrix4d::Identity();
        mapShift(0, 3) = shift;
        const Eigen::Matrix4d mapPose = odometryPose * mapShift.inverse();
        for (int k = 0; k < 2; ++k) {
            auto result = RecordingSlam::resultFor(rig.slam->calls[k].input->frameNumber);
            result->poses.front().worldToCamera = mapPose;
            rig.slam->calls[k].handle->promise.set_value(result);
            ASSERT_TRUE(rig.frame().applied);
            const double expected = shift * (1.0 - std::pow(0.75, k + 1));
            EXPECT_NEAR(rig.transformer->odometryToMap()(0, 3), expected, 1e-9);
        }
    }
}

TEST(SlamHandler, MapPointsReachTheFilterWhereTheKeyFrameSeesThemWhileTheOutputsStillCloseOnTheMap) {
    // A relocalisation 20 cm and a few degrees off the odometry: the outputs
    // move a quarter of the way, the points handed to the filter all of it.
    HandlerRig rig;
    rig.parameters.slam.keyframeCandidateInterval = 0;
    rig.build();
    rig.frames(10);
    ASSERT_GE(rig.slam->calls.size(), 1u);
    const Eigen::Matrix4d odometryPose = odometry::worldToCameraAt(
        rig.filter->posePosition(-1), rig.filter->poseOrientation(-1), rig.transformer->cameraMatrix());
    Eigen::Matrix4d mapToOdometryWorld = Eigen::Matrix4d::Identity();
    mapToOdometryWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    mapToOdometryWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.2, 0.0, 0.0);
    const Eigen::Matrix4d mapPose = odometryPose * mapToOdometryWorld;
    auto result = RecordingSlam::resultFor(rig.slam->calls[0].input->frameNumber);
    result->poses.front().worldToCamera = mapPose;
    const Eigen::Vector3d inMap = result->mapPoints.front().position;
    rig.slam->calls[0].handle->promise.set_value(result);
    ASSERT_TRUE(rig.frame().applied);

    ASSERT_EQ(rig.handler->mapPoints().size(), 1u);
    const Eigen::Vector3d inOdometry = rig.handler->mapPoints()[0].position;
    const Eigen::Vector3d seenInMap = (mapPose * inMap.homogeneous()).head<3>();
    const Eigen::Vector3d seenInOdometry = (odometryPose * inOdometry.homogeneous()).head<3>();
    EXPECT_LT((seenInOdometry - seenInMap).norm(), 1e-9);
    const Eigen::Vector3d centre = odometryPose.inverse().topRightCorner<3, 1>();
    const Eigen::Vector3d wanted = ((mapPose.inverse() * odometryPose) * centre.homogeneous()).head<3>();
    const Eigen::Vector3d now = (rig.transformer->odometryToMap() * centre.homogeneous()).head<3>();
    EXPECT_NEAR((now - centre).norm(), 0.25 * (wanted - centre).norm(), 1e-9);
}

TEST(SlamHandler, AResultWithoutAnyKeyFrameInTheTrackStoreChangesNothing) {
    HandlerRig rig;
    rig.build();
    rig.frames(10);
    ASSERT_EQ(rig.slam->calls.size(), 1u);
    rig.slam->calls[0].handle->promise.set_value(RecordingSlam::resultFor(1000));
    EXPECT_FALSE(rig.frame().applied);
    EXPECT_TRUE(rig.handler->mapPoints().empty());
}

TEST(SlamHandler, WithoutPollingAResultIsWaitedForExactlyWhenItIsDelayPlusWaitFramesOld) {
    for (const bool poll : {true, false}) {
        HandlerRig rig;
        rig.parameters.slam.slamResultsWhenReady = poll;
        rig.build();
        rig.slam->answerAtOnce = true;
        std::vector<int> appliedAt;
        for (int i = 0; i < 30; ++i) {
            if (rig.frame().applied) appliedAt.push_back(i);
        }
        // Key frames 1, 9 and 17, submitted at 9, 17 and 25.
        const std::vector<int> expected = poll ? std::vector<int>{9, 17, 25} : std::vector<int>{13, 21, 29};
        EXPECT_EQ(appliedAt, expected) << (poll ? "polling" : "waiting");
    }
}

TEST(SlamHandler, FeaturesWithoutATrackPositionGetNoDepth) {
    HandlerRig rig;
    rig.build();
    tracker::Feature feature;
    feature.id = 5;
    feature.frameIndex = {0, -1};
    feature.status = {tracker::Feature::TRACKED, tracker::Feature::NO_VIEW};
    feature.point[0] = {160.0f, 120.0f};
    feature.depth = 2.5f;
    rig.tracked.tracks = {feature};
    rig.frames(10);
    ASSERT_EQ(rig.slam->calls.size(), 1u);
    ASSERT_EQ(rig.slam->calls[0].input->tracks.size(), 1u);
    EXPECT_EQ(rig.slam->calls[0].input->tracks[0].depth, -1.0f);
}

TEST(SlamHandler, AKeyFramesPoseTrailNeedsTheCameraMatrix) {
    HandlerRig rig;
    rig.giveCameraMatrix = false;
    rig.build();
    rig.frames(9);
    EXPECT_EQ(errorOf([&] { rig.frame(); }), "Orvanta error: x:43");
}

TEST(SlamHandler, TheLidarListKeepsTheFifteenNewestSweeps) {
    HandlerRig rig;
    rig.build();
    for (int i = 0; i < 10; ++i) {
        rig.lidar.clear();
        for (int k = 0; k < 3; ++k) {
            auto sweep = std::make_shared<util::LidarSample>();
            sweep->time = 1.0 + 0.1 * i;
            rig.lidar.push_back(sweep);
        }
        rig.frame();
    }
    ASSERT_EQ(rig.pointClouds.lidarListSizes.size(), 1u);
    EXPECT_EQ(rig.pointClouds.lidarListSizes[0], 15u);
}

TEST(SlamHandler, KeyFramesCarryTheRunningIndexNotTheCallersFrameNumber) {
    HandlerRig rig;
    rig.scene.numberOffset = 1000; // the caller skipped frames
    rig.build();
    rig.frames(10);
    ASSERT_EQ(rig.slam->calls.size(), 1u);
    const slam::Slam::Input &input = *rig.slam->calls[0].input;
    EXPECT_EQ(input.frameNumber, 1);
    EXPECT_EQ(input.frameSet->number, 1001);
    rig.slam->calls[0].handle->promise.set_value(RecordingSlam::resultFor(input.frameNumber));
    EXPECT_TRUE(rig.frame().applied) << "the result finds its key frame in the track store";
}

TEST(SlamHandler, NoNewCandidateWhileAHundredKeyFramesAreInFlight) {
    // A SLAM that answers nothing would otherwise run the input pool dry.
    HandlerRig rig;
    rig.parameters.slam.keyframeCandidateInterval = 0;
    rig.parameters.slam.delayFrames = 2;
    rig.build();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 250; ++i) rig.frame(rig.describedFrameSet());
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Frames 1 .. 100 are taken; 101 .. 249 are refused (reported at the 1st
    // and the 101st refusal) while the last two taken are still submitted.
    EXPECT_EQ(rig.slam->calls.size(), 100u);
    std::size_t lines = 0;
    for (std::size_t at = warnings.find("SLAM is falling behind"); at != std::string::npos;
         at = warnings.find("SLAM is falling behind", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << warnings;

    for (RecordingSlam::Call &call : rig.slam->calls) call.handle->promise.set_value(nullptr);
    rig.slam->calls.clear();
    for (int i = 0; i < 5; ++i) rig.frame();
    EXPECT_FALSE(rig.slam->calls.empty()) << "candidates resume once results come back";
}

TEST(SlamHandler, SlamsFailureIsRethrownOnTheOdometryThread) {
    HandlerRig rig;
    rig.build();
    rig.frames(10);
    ASSERT_EQ(rig.slam->calls.size(), 1u);
    rig.slam->calls[0].handle->promise.set_exception(
        std::make_exception_ptr(std::runtime_error("Orvanta error: The bundle adjuster gave up.")));
    EXPECT_EQ(errorOf([&] { rig.frame(); }), "Orvanta error: The bundle adjuster gave up.");
}

} // namespace
