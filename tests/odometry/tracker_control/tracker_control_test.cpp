#include "odometry/tracker_control/tracker_control.h"

#include "odometry/tracker_control/callbacks_double.h"
#include "odometry/tracker_control/visual_stationarity.h"
#include "tracker/tracking/synthetic_sequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace {

using odometry::TrackerControl;

// `n` bearings in one frame; the first `turned` of them turned by `degrees`.
std::vector<odometry::BearingMap> bearings(int n, int turned = 0, double degrees = 0.0) {
    std::vector<odometry::BearingMap> maps(1);
    for (int id = 0; id < n; ++id) {
        const double angle = id < turned ? degrees * M_PI / 180.0 : 0.0;
        maps[0][id] = Eigen::Vector3f(float(std::sin(angle)), 0.0f, float(std::cos(angle)));
    }
    return maps;
}

TEST(VisualStationarityTest, VerdictsByCommonAndUnchangedTracks) {
    const odometry::VisualStationaritySettings settings;
    struct Case {
        const char *name;
        std::vector<odometry::BearingMap> reference, current;
        std::int32_t expected;
    };
    const std::vector<Case> cases{
        {"no reference", {}, bearings(40), TrackerControl::UNDECIDED},
        {"no current frames", bearings(40), {}, TrackerControl::UNDECIDED},
        {"29 common tracks are too few", bearings(29), bearings(40), TrackerControl::UNDECIDED},
        {"30 unchanged tracks", bearings(30), bearings(30), TrackerControl::NO_MOTION},
        {"3 of 30 turned by 1 degree", bearings(30), bearings(30, 3, 1.0), TrackerControl::NO_MOTION},
        {"4 of 30 turned by 1 degree", bearings(30), bearings(30, 4, 1.0), TrackerControl::MOTION},
        {"all turned by 0.1 degree", bearings(30), bearings(30, 30, 0.1), TrackerControl::NO_MOTION},
    };
    for (const Case &c : cases)
        EXPECT_EQ(odometry::visualStationarity(c.reference, c.current, settings), c.expected) << c.name;
}

TEST(VisualStationarityTest, EmptiedBearingsKeepTheirStorageForTheNextFrameSet) {
    // A frame set's worth of tracks, and a few.
    for (const int n : {5, 200}) {
        odometry::BearingMap map = bearings(n)[0];
        const std::size_t capacity = map.capacity();
        odometry::clearBearings(map);
        EXPECT_TRUE(map.empty()) << n;
        EXPECT_EQ(map.capacity(), capacity) << n;
        for (int id = 1000; id < 1000 + n; ++id) map[id] = Eigen::Vector3f::UnitZ();
        EXPECT_EQ(map.capacity(), capacity) << n;
        EXPECT_EQ(map.size(), std::size_t(n)) << n;
    }
}

struct ControlRun {
    test::PlaneSequence sequence;
    std::unique_ptr<TrackerControl> control;
    TrackerControl::Output output;

    explicit ControlRun(double shiftPerFrame) {
        sequence.shiftPerFrame = shiftPerFrame;
        control = TrackerControl::build(sequence.parameters);
    }

    std::shared_ptr<tracker::FrameSet> nextSet() {
        auto set = sequence.next();
        set->inputTime = set->time + 100.0;
        return set;
    }

    void step(const odometry::OpticalFlowPredictorCallbacks &callbacks) {
        control->apply(callbacks, nextSet(), TrackerControl::Input(), output);
    }
};

TEST(TrackerControlTest, StillFramesBecomeStationaryAfterTheConfiguredTime) {
    ControlRun run(0.0);
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    run.control->removeTrack(3);
    run.step(*disabled);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::UNDECIDED);
    EXPECT_FALSE(run.output.stationary);
    EXPECT_EQ(run.output.timeSincePreviousFrame, 0.0);
    // Set-up, detection, then the first reported tracks become the reference.
    run.step(*disabled);
    run.step(*disabled);
    EXPECT_NEAR(run.output.timeSincePreviousFrame, 0.1, 1e-9);
    ASSERT_GT(run.output.tracks.size(), 30u);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::UNDECIDED);
    run.step(*disabled);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::NO_MOTION);
    EXPECT_FALSE(run.output.stationary) << "0.1 s since the reference";
    run.step(*disabled);
    run.step(*disabled);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::NO_MOTION);
    EXPECT_TRUE(run.output.stationary) << "0.3 s since the reference";

    run.control->resetStationarityReference();
    run.step(*disabled);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::UNDECIDED);
    EXPECT_FALSE(run.output.stationary);
}

TEST(TrackerControlTest, AStaleCameraKeepsTheStationarityTestFromConcluding) {
    // Frozen images look like a device standing still: while a camera is
    // reported stale, still frames never become stationary.
    ControlRun run(0.0);
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    for (int i = 0; i < 8; ++i) {
        run.control->staleCamera();
        run.step(*disabled);
        EXPECT_NE(run.output.visualMotion, TrackerControl::NO_MOTION) << i;
        EXPECT_FALSE(run.output.stationary) << i;
    }
    ASSERT_GT(run.output.tracks.size(), 30u);
    // Once the notices stop, the test concludes as it would have.
    for (int i = 0; i < 4; ++i) run.step(*disabled);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::NO_MOTION);
    EXPECT_TRUE(run.output.stationary);
}

TEST(TrackerControlTest, MovingFramesShowMotion) {
    ControlRun run(3.0);
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    for (int i = 0; i < 5; ++i) run.step(*disabled);
    ASSERT_GT(run.output.tracks.size(), 30u);
    EXPECT_EQ(run.output.visualMotion, TrackerControl::MOTION);
    EXPECT_FALSE(run.output.stationary);
}

// The plane sequence seen by a camera whose true motion the callbacks know.
struct PlaneMotion : test::CallbacksDouble {
    void setFrame(int frame, double shiftPerFrame) {
        // The texture moving right by s pixels is the camera moving left by
        // s x depth / focal metres.
        const double metresPerFrame = shiftPerFrame * test::PlaneSequence::DEPTH / test::PlaneSequence::FOCAL;
        previousPosition = Eigen::Vector3d(-metresPerFrame * (frame - 1), 0, 0);
        currentPosition = Eigen::Vector3d(-metresPerFrame * frame, 0, 0);
    }
};

// Mean distance between the predicted flow start and the tracked position,
// over the tracked frame sets of a short run.
double meanPredictionError(bool withMotion) {
    constexpr double shift = 5.0;
    ControlRun run(shift);
    run.sequence.parameters.tracker.debugPredictionView = 1;
    run.sequence.parameters.tracker.rayPlacementDepth = test::PlaneSequence::DEPTH;
    PlaneMotion motion;
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    double sum = 0.0;
    int count = 0;
    for (int frame = 0; frame < 7; ++frame) {
        auto set = run.nextSet();
        set->visualization = odometry::FrameVisualization::create();
        motion.setFrame(frame, shift);
        const odometry::OpticalFlowPredictorCallbacks &callbacks =
            withMotion ? static_cast<const odometry::OpticalFlowPredictorCallbacks &>(motion) : *disabled;
        run.control->apply(callbacks, set, TrackerControl::Input(), run.output);
        if (set->visualization->predictedPoints.empty()) continue;
        const auto &predicted = set->visualization->predictedPoints[0];
        for (const tracker::Feature &track : run.output.tracks) {
            auto it = predicted.find(track.id);
            if (it == predicted.end() || !track.isValidView(0)) continue;
            sum += std::hypot(it->second.x - track.point[0].x, it->second.y - track.point[0].y);
            ++count;
        }
        EXPECT_EQ(set->visualization->outputTracks.size(), run.output.tracks.size());
        EXPECT_TRUE(set->visualization->overlapRects);
    }
    EXPECT_GT(count, 200);
    return count ? sum / count : 1e9;
}

TEST(TrackerControlTest, TheEstimatorsMotionPredictsTrackedPoints) {
    const double without = meanPredictionError(false);
    const double with = meanPredictionError(true);
    // Without poses a point starts where it was, 5 pixels off; with them it
    // starts at the projection of the point 4 m along its ray, which misses
    // the plane only off the image centre.
    EXPECT_GT(without, 4.5);
    EXPECT_LT(with, 1.0);
    EXPECT_LT(with, 0.2 * without);
}

// The tracks of a short stereo run whose camera poses the callbacks give
// `poseError` metres off their truth at every frame.
std::vector<tracker::Feature> tracksWithPoseError(std::int32_t predictionSource, double poseError) {
    constexpr double shift = 4.0;
    ControlRun run(shift);
    run.sequence.stereo = true;
    run.sequence.parameters.tracker.useStereo = true;
    run.sequence.parameters.tracker.opticalFlowPredictionSource = predictionSource;
    run.control = TrackerControl::build(run.sequence.parameters);
    PlaneMotion motion;
    TrackerControl::Input input;
    // The texture slides: the gyroscope reads no turn.
    input.hasGyroscopeRotation = true;
    for (int frame = 0; frame < 6; ++frame) {
        motion.setFrame(frame, shift);
        motion.currentPosition += Eigen::Vector3d(poseError, -poseError, 0);
        run.control->apply(motion, run.nextSet(), input, run.output);
    }
    return run.output.tracks;
}

bool sameTracks(const std::vector<tracker::Feature> &a, const std::vector<tracker::Feature> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t v = 0; v < 2; ++v)
            if (a[i].id != b[i].id || a[i].status[v] != b[i].status[v] || a[i].point[v].x != b[i].point[v].x ||
                a[i].point[v].y != b[i].point[v].y)
                return false;
    return true;
}

TEST(TrackerControlTest, TracksFromAGyroscopePredictionDoNotChangeWithTheEstimatorsPoses) {
    using Source = odometry::ParametersTracker::OpticalFlowPredictionSource;
    const std::vector<tracker::Feature> reference = tracksWithPoseError(Source::GYROSCOPE, 0.0);
    ASSERT_GT(reference.size(), 30u);
    for (const double error : {1e-7, 0.02})
        EXPECT_TRUE(sameTracks(reference, tracksWithPoseError(Source::GYROSCOPE, error))) << error;
    // From the poses, 2 cm off is a pixel off at the start, and the ends move.
    EXPECT_FALSE(
        sameTracks(tracksWithPoseError(Source::FILTER_POSE, 0.0), tracksWithPoseError(Source::FILTER_POSE, 0.02)));
}

// The tracks of a short mono run, standing or moving `shift` pixels a frame,
// whose poses the callbacks give `poseError` metres off, the flow starting
// from the gyroscope while the camera is not seen moving when so set.
std::vector<tracker::Feature> monoTracksWithPoseError(double shift, bool gyroscopeWhileStill, double poseError) {
    ControlRun run(shift);
    run.sequence.parameters.tracker.opticalFlowGyroscopeWhileStill = gyroscopeWhileStill;
    run.control = TrackerControl::build(run.sequence.parameters);
    PlaneMotion motion;
    TrackerControl::Input input;
    input.hasGyroscopeRotation = true;
    for (int frame = 0; frame < 8; ++frame) {
        motion.setFrame(frame, shift);
        motion.currentPosition += Eigen::Vector3d(poseError, -poseError, 0);
        run.control->apply(motion, run.nextSet(), input, run.output);
    }
    return run.output.tracks;
}

// A standing camera's pose estimate wanders; with the gyroscope start its
// tracks do not follow, and once the camera is seen moving they start from
// the poses again.
TEST(TrackerControlTest, AStandingCamerasTracksStartFromTheGyroscopeWhenAsked) {
    const struct {
        double shift;
        bool gyroscopeWhileStill;
        bool same;
    } cases[] = {{0.0, false, false}, {0.0, true, true}, {4.0, true, false}};
    for (const auto &c : cases) {
        const std::vector<tracker::Feature> reference = monoTracksWithPoseError(c.shift, c.gyroscopeWhileStill, 0.0);
        ASSERT_GT(reference.size(), 30u);
        EXPECT_EQ(sameTracks(reference, monoTracksWithPoseError(c.shift, c.gyroscopeWhileStill, 0.02)), c.same)
            << c.shift << " " << c.gyroscopeWhileStill;
    }
}

} // namespace

namespace {

// A frame set of one camera whose frame carries ORB key points, so that
// tracker control takes the descriptor path.
std::shared_ptr<tracker::FrameSet> keyPointSet(const odometry::Parameters &parameters, int index,
                                               const std::vector<tracker::OrbDescriptorFeature> &keyPoints) {
    auto set = std::make_shared<tracker::FrameSet>();
    test::buildImageLayout(*set, {Eigen::Matrix4d::Identity()}, test::pinhole(640, 480, 400.0), parameters);
    set->frames[0]->orbFeatures = keyPoints;
    set->time = set->inputTime = 0.1 * index;
    set->sequenceIndex = index;
    set->visualization = odometry::FrameVisualization::create();
    return set;
}

TEST(TrackerControlTest, KeyPointFramesGoThroughTheDescriptorTracker) {
    odometry::Parameters parameters;
    parameters.tracker.trackAllFrames = true;
    std::mt19937 engine(4);
    std::uniform_real_distribution<float> x(20, 620), y(20, 460);
    std::vector<tracker::OrbDescriptorFeature> keyPoints(80);
    for (auto &k : keyPoints) {
        k.x = x(engine);
        k.y = y(engine);
        for (auto &b : k.descriptor) b = std::uint8_t(engine());
    }
    auto control = TrackerControl::build(parameters);
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    TrackerControl::Output output;
    std::set<int> firstIds;
    for (int index = 0; index < 3; ++index) {
        auto set = keyPointSet(parameters, index, keyPoints);
        ASSERT_EQ(set->allFramesMode(), 1);
        control->apply(*disabled, set, TrackerControl::Input(), output);
        ASSERT_GT(output.tracks.size(), 30u) << index;
        EXPECT_EQ(output.descriptorSlots.size(), output.tracks.size());
        EXPECT_EQ(output.descriptors.descriptorSize, 32u);
        EXPECT_EQ(set->visualization->outputTracks.size(), output.tracks.size());
        if (index == 0) {
            for (const tracker::Feature &f : output.tracks) firstIds.insert(f.id);
        } else {
            for (const tracker::Feature &f : output.tracks) EXPECT_TRUE(firstIds.count(f.id)) << f.id;
        }
    }
    EXPECT_EQ(output.visualMotion, TrackerControl::NO_MOTION) << "the key points never moved";
}

} // namespace
