/*
 * Checks take-off detection and the initial state that follows from it, using scripted motion
 * verdicts and computed IMU data. The verdicts decide when take-off is detected, while the IMU
 * samples follow an exact motion model that supplies the true velocity, position and orientation.
 * A feeder interleaves both streams in time order and records the detection flag after each frame.
 * Known positions or poses, where a test uses them, go in before the feeding starts. The last test
 * sends the same kind of data through the wider VIO initialisation.
 */
#include "odometry/init/take_off_init.h"
#include "odometry/init/vio_init.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"
#include "util/math/quaternion.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::TakeOffInit;
using odometry::VisualMotionTest;

// Length of the accelerometer reading at rest, in m/s²; world z points up.
constexpr double GRAVITY = 9.819;
// Short names keep the verdict tables readable. They are plain ints because track() returns its
// verdict as one.
constexpr int S = VisualMotionTest::STATIONARY;
constexpr int M = VisualMotionTest::MOVING;
constexpr int U = VisualMotionTest::UNDECIDED;

// Answers with a script of verdicts, then with `rest`.
class ScriptedMotion : public VisualMotionTest {
public:
    // The script is shared and not copied, so a second object made by the same factory goes on
    // where the first one stopped.
    ScriptedMotion(std::shared_ptr<std::deque<int>> script, int rest) : script(std::move(script)), rest(rest) {}
    // Ignores the images and takes one verdict from the front per call, so the position in the
    // script is the number of the tracked frame, counted from 0.
    int track(const tracker::FrameSet &) override {
        if (script->empty()) return rest;
        const int status = script->front();
        script->pop_front();
        return status;
    }

private:
    std::shared_ptr<std::deque<int>> script;
    int rest;
};

// The queue is created once, here, and captured by the returned factory. Copies of the factory
// therefore consume the same script.
odometry::VisualMotionTestFactory scripted(std::vector<int> verdicts, int rest = S) {
    auto script = std::make_shared<std::deque<int>>(verdicts.begin(), verdicts.end());
    return [script, rest](const odometry::Parameters &) { return std::make_unique<ScriptedMotion>(script, rest); };
}

// The device: at rest with a tilted orientation until `motionStart`, then
// turning at a constant body rate while accelerating at a constant world
// acceleration. IMU-to-world rotation, position and velocity are exact.
struct Motion {
    Eigen::Matrix3d restRotation =
        (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    Eigen::Vector3d start = Eigen::Vector3d(1, 2, 3);
    double motionStart = 1.0;
    // About 1.33 rad/s in length, so half a second after the start the device has turned by 0.67
    // rad.
    Eigen::Vector3d bodyRate = Eigen::Vector3d(0.3, -0.5, 1.2); // rad/s
    Eigen::Vector3d acceleration = Eigen::Vector3d(0.8, -0.4, 2.0); // world, m/s²
    // Present at rest too, where it is all the gyroscope shows; that gives the initialiser a
    // stretch of data from which to estimate it.
    Eigen::Vector3d gyroBias = Eigen::Vector3d(0.01, -0.02, 0.005);

    // Seconds since the motion began, and zero before. At exactly motionStart it is still zero, so
    // that sample counts as rest.
    double moving(double t) const { return std::max(0.0, t - motionStart); }
    Eigen::Matrix3d rotation(double t) const {
        const double s = moving(t);
        if (s == 0.0) return restRotation;
        // The turn is multiplied on the right because bodyRate is given in the device's own axes.
        return restRotation * Eigen::AngleAxisd(s * bodyRate.norm(), bodyRate.normalized()).toRotationMatrix();
    }
    // With the defaults, t = 1.5 gives 0.5 · 0.5² = 0.125 times the acceleration, so the device is
    // at (1.1, 1.95, 3.25) with velocity (0.4, -0.2, 1).
    Eigen::Vector3d position(double t) const { return start + 0.5 * moving(t) * moving(t) * acceleration; }
    Eigen::Vector3d velocity(double t) const { return moving(t) * acceleration; }
    // An accelerometer measures acceleration plus an upward gravity term, seen in device axes. At
    // rest the reading has length GRAVITY whatever the tilt. Unlike the gyroscope, it gets no
    // bias.
    Eigen::Vector3d accelerometer(double t) const {
        const Eigen::Vector3d worldAcceleration = moving(t) > 0.0 ? acceleration : Eigen::Vector3d::Zero();
        return rotation(t).transpose() * (worldAcceleration + Eigen::Vector3d(0, 0, GRAVITY));
    }
    Eigen::Vector3d gyroscope(double t) const {
        return (moving(t) > 0.0 ? bodyRate : Eigen::Vector3d::Zero()) + gyroBias;
    }
    // World-to-IMU, scalar first: the filter's convention.
    Eigen::Vector4d orientation(double t) const {
        return util::quaternionToScalarFirst(Eigen::Quaterniond(rotation(t).transpose()));
    }
};

// Feeds IMU samples at 1 kHz and a frame every 0.1 s (frame n at n / 10 s).
struct Feeder {
    // Both are references, so the initialiser and the motion must outlive the feeder.
    TakeOffInit &init;
    const Motion &motion;
    // The two counters persist between calls, so a later runTo() continues without repeating or
    // skipping a sample.
    int imuStep = 0;
    int frames = 0;
    tracker::FrameSet frameSet;

    // Runs up to and including frame `lastFrame`; the detection flag after each frame.
    std::vector<bool> runTo(int lastFrame) {
        // Holds one flag per frame run in this call. If lastFrame has already been passed it stays
        // empty, and back() must not be called on it.
        std::vector<bool> detected;
        for (; frames <= lastFrame; ++frames) {
            const double frameTime = 0.1 * frames;
            // The samples up to and including the frame's own time go in before the frame: for
            // frame 3 these are steps 201 to 300. Counting in whole steps keeps the boundary free
            // of rounding.
            for (; imuStep <= frames * 100; ++imuStep) {
                const double t = 0.001 * imuStep;
                init.addImu(t, motion.accelerometer(t), motion.gyroscope(t));
            }
            frameSet.number = frames;
            init.addFrame(frameTime, frameSet);
            detected.push_back(init.isTakeOffDetected());
        }
        return detected;
    }
};

// The index equals the frame number only if runTo() started at frame 0. It is -1 if no flag is
// set.
int firstDetection(const std::vector<bool> &detected) {
    for (std::size_t i = 0; i < detected.size(); ++i) {
        if (detected[i]) return int(i);
    }
    return -1;
}

struct DetectionCase {
    const char *name;
    std::vector<int> verdicts;
    int expectedFrame; // -1: never within 20 frames
};

TEST(TakeOffInit, DetectionNeedsFourOfTenMovingFrames) {
    // In the second case frames 0, 2, 5 and 7 move, so the fourth one counts from frame 8. In the
    // last case frame 10 moves too late: by the time it counts, frame 0 has left the window of
    // ten, and no more than three moving frames are counted together.
    const std::vector<DetectionCase> cases = {
        // The verdict of frame n counts from frame n + 1 on.
        {"four moving frames", {S, M, M, M, M}, 5},
        {"four moving frames among others", {M, S, M, U, S, M, S, M}, 8},
        {"three moving frames of five stored", {M, M, M, S, S}, -1},
        {"three moving frames, then the window fills", {M, M, M}, -1},
        {"undecided frames do not count", {M, M, M, U, U, U, U}, -1},
        {"moving frames that left the window", {M, M, M, S, S, S, S, S, S, S, M, S, S}, -1},
    };
    for (const DetectionCase &c : cases) {
        odometry::Parameters parameters;
        auto init = TakeOffInit::build(parameters, false, scripted(c.verdicts));
        Motion motion;
        // The device rests for the whole run, so detection has to follow the verdicts and not the
        // IMU data.
        motion.motionStart = 100.0;
        Feeder feeder{*init, motion, 0, 0, {}};
        EXPECT_EQ(firstDetection(feeder.runTo(20)), c.expectedFrame) << c.name;
    }
}

TEST(TakeOffInit, DetectionIsLatched) {
    odometry::Parameters parameters;
    auto init = TakeOffInit::build(parameters, false, scripted({M, M, M, M}));
    Motion motion;
    Feeder feeder{*init, motion, 0, 0, {}};
    // Frames 0 to 3 move, so detection comes at frame 4. The script is then used up and answers
    // stationary, so by frame 30 the window holds no moving frame and the flag stands only because
    // it is kept.
    const std::vector<bool> detected = feeder.runTo(30);
    EXPECT_EQ(firstDetection(detected), 4);
    EXPECT_TRUE(detected.back());
}

TEST(TakeOffInit, GlobalModeAlsoNeedsAPositionAndAnOrientation) {
    struct Case {
        const char *name;
        bool position, pose, headingOffset;
        bool detected;
    };
    const std::vector<Case> cases = {
        {"motion alone", false, false, false, false},
        {"position, no orientation", true, false, false, false},
        {"orientation from a heading offset, no position", false, false, true, false},
        {"position and a heading offset", true, false, true, true},
        {"pose sample", false, true, false, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        if (c.headingOffset) parameters.core.initialHeadingDegrees = 30.0;
        // An empty script with M as the rest makes each frame a moving one. Motion is thus given
        // in all five cases, and only the position or the orientation can be lacking.
        auto init = TakeOffInit::build(parameters, true, scripted({}, M));
        Motion motion;
        motion.motionStart = 100.0;
        const Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity() * 0.5;
        if (c.position) init->addPositionSample(0.0, Eigen::Vector3d(1, 2, 3), covariance);
        if (c.pose) init->addPoseSample(0.0, Eigen::Vector3d(1, 2, 3), motion.orientation(0.0), covariance);
        Feeder feeder{*init, motion, 0, 0, {}};
        EXPECT_EQ(feeder.runTo(20).back(), c.detected) << c.name;
        EXPECT_EQ(init->hasFirstPosition(), c.position || c.pose) << c.name;
        EXPECT_EQ(init->hasFirstOrientation(), c.pose || c.headingOffset) << c.name;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Matrix3d previewCovariance = Eigen::Matrix3d::Zero();
        EXPECT_EQ(init->preview(position, orientation, previewCovariance), c.detected) << c.name;
        // The position and its covariance are filled in as soon as a position is known, even where
        // preview() returns false, as with a position but no orientation.
        if (c.position || c.pose) {
            EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
            EXPECT_EQ(previewCovariance, covariance);
        }
    }
}

// Initial state against the exact motion: a device resting tilted for over a
// second with a gyroscope bias, then turning at over 1 rad/s while climbing.
TEST(TakeOffInit, InitialStateFollowsTheTrueMotion) {
    for (const bool climbs : {false, true}) {
        odometry::Parameters parameters;
        Motion motion;
        // The resting device gets the same verdicts as the climbing one. Detection therefore
        // happens at the same frame, but the result must stay at the starting point with zero
        // velocity.
        if (!climbs) motion.motionStart = 100.0;
        // Frames 11.. move (the motion starts at frame 10): detection at frame 15.
        std::vector<int> verdicts(11, S);
        auto init = TakeOffInit::build(parameters, false, scripted(verdicts, M));
        // Supplies the position and the heading, which accelerometer and gyroscope cannot reveal.
        // Without it the result could not be compared with world coordinates.
        init->addPoseSample(0.0, motion.start, motion.orientation(0.0), Eigen::Matrix3d::Identity());
        Feeder feeder{*init, motion, 0, 0, {}};
        EXPECT_EQ(firstDetection(feeder.runTo(15)), 15);

        TakeOffInit::Result result;
        init->result(result);
        ASSERT_TRUE(result.valid);
        EXPECT_TRUE(result.headingKnown);
        EXPECT_TRUE(result.positionKnown);
        const double t = 1.5;
        EXPECT_LT((result.velocity - motion.velocity(t)).norm(), 0.01) << climbs << " " << result.velocity.transpose();
        EXPECT_LT((result.position - motion.position(t)).norm(), 0.005) << climbs << " " << result.position.transpose();
        const Eigen::Quaterniond q = util::quaternionFromScalarFirst(Eigen::Vector4d(result.orientation));
        const Eigen::Quaterniond truth = util::quaternionFromScalarFirst(motion.orientation(t));
        // The gyroscope bias has a length of about 0.023 rad/s. Left uncorrected for 1.5 s it
        // would add up to some 0.034 rad, over thirty times this limit.
        EXPECT_LT(q.angularDistance(truth), 1e-3) << climbs;

        // The trajectory: one pose per stored frame, the newest at the frame time.
        const odometry::PoseTrailView &trail = init->trajectory();
        ASSERT_EQ(trail.poseTrailSize(), 10);
        // Index 0 is the newest pose, so ten poses at 0.1 s reach from frame 15 back to frame 6.
        // Index 3 is t = 1.2, where the climbing device has covered 0.5 · 0.2² = 0.02 times its
        // acceleration.
        EXPECT_DOUBLE_EQ(trail.poseTime(0), 1.5);
        EXPECT_DOUBLE_EQ(trail.poseTime(9), 0.6);
        EXPECT_LT((trail.posePosition(3) - motion.position(1.2)).norm(), 0.005);
    }
}

TEST(TakeOffInit, ImuTimesAndFirstSamples) {
    odometry::Parameters parameters;
    auto init = TakeOffInit::build(parameters, false, scripted({}, M));
    tracker::FrameSet frameSet;
    init->addFrame(0.0, frameSet);
    EXPECT_EQ(init->trajectory().poseTrailSize(), 0) << "frames before the first IMU sample are ignored";

    Motion motion;
    motion.motionStart = 100.0;
    Feeder feeder{*init, motion, 0, 0, {}};
    // Frames 0 to 3 deliver the four moving verdicts, so take-off is detected two frames before
    // this run ends.
    feeder.runTo(6);
    ASSERT_TRUE(init->isTakeOffDetected());
    TakeOffInit::Result before;
    init->result(before);
    // A sample that does not advance in time is not integrated.
    init->addImu(0.6, Eigen::Vector3d(50, 0, 0), Eigen::Vector3d(3, 0, 0));
    // The first extra sample repeats the time of the last one and this one goes back. Their
    // readings are large, so integrating either over any time step would show in the exact
    // comparisons below.
    init->addImu(0.55, Eigen::Vector3d(50, 0, 0), Eigen::Vector3d(3, 0, 0));
    TakeOffInit::Result after;
    // The comparisons also show that reading the result once does not alter what a second reading
    // gives.
    init->result(after);
    EXPECT_EQ(after.velocity, before.velocity);
    EXPECT_EQ(after.orientation, before.orientation);
    EXPECT_LT(after.velocity.norm(), 1e-6) << "at rest, the biases cancel gravity";
}

TEST(TakeOffInit, WindowsMustNotBeEmpty) {
    for (const bool frames : {true, false}) {
        // The conditional below selects which of the two sizes is set to zero, so each is tested
        // while the other keeps its default.
        odometry::Parameters parameters;
        (frames ? parameters.core.takeOffDetectionFrames : parameters.core.takeOffHistorySize) = 0;
        EXPECT_NE(errorOf([&] { TakeOffInit::build(parameters, false, scripted({})); }).find("must be positive"),
                  std::string::npos);
    }
}

TEST(TakeOffInit, TrackingRunsOnALooserStationarityTest) {
    odometry::Parameters parameters;
    parameters.core.takeOffVisualStationarityAngle = 1.5;
    parameters.core.takeOffVisualStationarityRatio = 0.6;
    odometry::Parameters seen;
    // The factory is called within build(), so the captured copy is filled in by the time that
    // returns. It shows the take-off limits moved into the tracker's own fields.
    TakeOffInit::build(parameters, false, [&](const odometry::Parameters &copy) {
        seen = copy;
        return std::make_unique<ScriptedMotion>(std::make_shared<std::deque<int>>(), S);
    });
    EXPECT_EQ(seen.tracker.visualStationarityAngle, 1.5);
    // The suffix is needed: 0.6 in single precision differs from the double 0.6, so an exact
    // comparison with the latter would fail.
    EXPECT_EQ(seen.tracker.visualStationarityRatio, 0.6f);
    EXPECT_EQ(parameters.tracker.visualStationarityAngle, 0.2) << "the caller's record is untouched";
}

// Through the VIO initialisation: every synced sample goes to the take-off
// initialiser, whose state is passed on with its velocity.
TEST(TakeOffInit, VioInitDelegatesToIt) {
    odometry::Parameters parameters;
    parameters.core.useTakeOffInit = true;
    // Take-off initialisation is switched on and allowed, but no motion test factory is passed,
    // and the build fails with an error that names what is lacking.
    EXPECT_NE(errorOf([&] {
                  odometry::VioInit::build(parameters, nullptr, nullptr, true, false);
              }).find("visual motion test"),
              std::string::npos);

    // The moving verdicts belong to frames 2 to 5, so detection falls on frame 6. With a frame in
    // one sample out of a hundred, that is sample 600.
    auto init = odometry::VioInit::build(parameters, nullptr, nullptr, true, false, scripted({S, S, M, M, M, M}));
    Motion motion;
    motion.motionStart = 100.0;
    std::optional<odometry::VioInit::InitialState> state;
    int initialisedAt = -1;
    for (int k = 0; k <= 1000 && initialisedAt < 0; ++k) {
        odometry::SyncedSample sample;
        sample.imu.time = 0.001 * k;
        sample.imu.accelerometer = motion.accelerometer(sample.imu.time);
        sample.imu.gyroscope = motion.gyroscope(sample.imu.time);
        // The frame travels in the same sample as the IMU reading of its time, so a single call to
        // process() delivers both.
        if (k % 100 == 0) sample.frameSet = std::make_shared<tracker::FrameSet>();
        // The loop ends at the first sample that initialises, so the state checked below is the
        // one given for that sample.
        if (init->process(sample, state) != odometry::VioInit::NOT_INITIALIZED) initialisedAt = k;
    }
    EXPECT_EQ(initialisedAt, 600);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->hasVelocity);
    EXPECT_LT(state->velocity.norm(), 1e-6);
    // Neither a pose nor a heading was supplied, and gravity fixes only the tilt.
    EXPECT_FALSE(state->headingKnown);

    // Without allowTakeOffInit the usual gravity initialisation runs.
    auto plain = odometry::VioInit::build(parameters, nullptr, nullptr, false, false);
    odometry::SyncedSample sample;
    sample.imu.accelerometer = Eigen::Vector3d(0, 0, GRAVITY);
    // This sample carries no images and its return value is not checked; the next one, 0.1 s later
    // and with a frame set, is expected to initialise. No motion test was passed this time and the
    // build still succeeds, although useTakeOffInit is on.
    plain->process(sample, state);
    sample.imu.time = 0.1;
    sample.frameSet = std::make_shared<tracker::FrameSet>();
    EXPECT_EQ(plain->process(sample, state), odometry::VioInit::LOCAL);
}

} // namespace
