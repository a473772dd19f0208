// The sliding-window session around a scripted estimator: what it hands the
// estimator, what it does with the estimator's outputs, and what survives a
// back-end reset. The real estimator runs in the acceptance runs.

#include "odometry/filtersession/session.h"
#include "odometry/windowsession/aft_session.h"
#include "odometry/windowsession/aft_session_implementation.h"

#include "session_scene.h"
#include "slam/map/map.h"
#include "support/exception_message.h"
#include "util/sensors/lidar_sample.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::BackEnd;

// What the scripted estimators of one test saw.
struct EstimatorLog {
    // Counts runs of the factory in sessionOver, so a test can tell when an estimator is built: 0
    // before the first sample, 2 after a reset followed by another sample.
    int built = 0;
    // Copies held by the test's log, so samples given to an estimator that a reset has replaced
    // can still be read.
    std::vector<slam::SlamAft::Sample> samples;
    std::vector<int> frameNumbers;
    // The tracking status of the outputs.
    int status = 2;
};

// Every sample with a frame set begins a key frame at x = 10 m; each frame
// step hands back a newest key frame that moves 1 m along x per frame, with
// the scripted status (2 tracking, 3 failed, otherwise not yet optimised).
class ScriptedEstimator final : public slam::SlamAft {
public:
    // Keeps a reference, so the log has to outlive the session. The tests declare the log first,
    // which means the session is destroyed before it.
    explicit ScriptedEstimator(EstimatorLog &log) : log(log) {
        begun.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond::Identity());
    }

    const slam::KeyFrame *addSample(const Sample &sample) override {
        // Recorded ahead of the frame check, so samples without a frame set are logged too.
        log.samples.push_back(sample);
        // Points at a member, so the result stays valid as long as this estimator and is the same
        // key frame object at each frame.
        return sample.hasFrame ? &begun : nullptr;
    }

    bool processFrame(const slam::FrameInput &frame, FrameResult &result) override {
        log.frameNumbers.push_back(frame.frameNumber);
        // The size is read after the push, so ids start at 1: the first frame gives id 1 at x = 1
        // m, the second id 2 at x = 2 m. The frame numbers passed in by the session start at 0.
        const int id = static_cast<int>(log.frameNumbers.size());
        slam::KeyFrame &newest = map->addKeyFrame(id);
        newest.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond::Identity());
        // Clears whatever the caller's result still holds before the fields below are set.
        result = FrameResult();
        // Lent, not handed over: the map belongs to this estimator, so the pointers in the result
        // must not be used once the estimator is gone.
        result.map = map.get();
        result.newest = &newest;
        result.tracking = log.status == 2;
        result.failed = log.status == 3;
        return true;
    }

    int trackIdOfMapPoint(int) const override { return -1; }

private:
    EstimatorLog &log;
    slam::KeyFrame begun;
    std::unique_ptr<slam::Map> map = slam::Map::build();
};

// The factory captures the log by reference and runs when the session needs an estimator, not
// here. After a reset it runs again, so the old and the new estimator write to one log.
std::unique_ptr<BackEnd> sessionOver(const odometry::Parameters &parameters, EstimatorLog &log) {
    return odometry::AftSession::build(
        parameters, [&log](const odometry::Parameters &, slam::DebugPublisher *, slam::DebugPublisher *) {
            ++log.built;
            return std::make_unique<ScriptedEstimator>(log);
        });
}

BackEnd::ProcessResult step(BackEnd &session, const odometry::SyncedSample &sample,
                            const std::vector<slam::PoseSample> &globalPoses, odometry::Output &output) {
    return session.process(sample, globalPoses, std::nullopt, output);
}

BackEnd::ProcessResult step(BackEnd &session, const odometry::SyncedSample &sample, odometry::Output &output) {
    return step(session, sample, {}, output);
}

// Eigen's constructor takes w first, as the input does, although coeffs() stores x, y, z, w. The
// values are narrowed to float because the sample's reference orientation is compared in float.
Eigen::Quaternionf quaternionOf(const Eigen::Vector4d &wxyz) {
    return Eigen::Quaternionf(static_cast<float>(wxyz[0]), static_cast<float>(wxyz[1]), static_cast<float>(wxyz[2]),
                              static_cast<float>(wxyz[3]));
}

TEST(AftSession, AFreshSessionIsUninitialisedAndNeedsNoInitialState) {
    EstimatorLog log;
    std::unique_ptr<BackEnd> session = sessionOver(odometry::Parameters(), log);
    EXPECT_EQ(session->statusString(), "UNINITIALIZED, frame -1, KPs 0");
    EXPECT_FALSE(session->needsInitialState());
    // Built at the first sample only.
    EXPECT_EQ(log.built, 0);
}

TEST(AftSession, ASlamWorkerCpuListTheSystemRefusesFailsTheSessionAtOnce) {
    // Otherwise the worker would find out at the first sample, on the
    // processing thread, and every exchange would fail.
    struct Case {
        const char *name;
        bool useSlam;
        bool asyncSlam;
        const char *cpuList;
        const char *error; // "<no exception>": built
    };
    const Case cases[] = {
        {"no such CPU", true, true, "1000",
         "Orvanta error: `slamCpuAffinity` `1000` cannot be used: Cannot set CPU affinity to `1000`: Invalid argument"},
        {"out of range", true, true, "-1",
         "Orvanta error: `slamCpuAffinity` `-1` cannot be used: CPU index -1 out of range in CPU list `-1`."},
        {"no list", true, true, "", "<no exception>"},
        // No SLAM worker: the list is not used.
        {"synchronous SLAM side", true, false, "1000", "<no exception>"},
        {"no SLAM side", false, true, "1000", "<no exception>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.useSlam = c.useSlam;
        parameters.slam.asyncSlam = c.asyncSlam;
        parameters.core.slamCpuAffinity = c.cpuList;
        EstimatorLog log;
        // Building alone must raise the error: no sample is fed, and the session is dropped at
        // once. The estimator count therefore stays 0 in the cases that build as well.
        EXPECT_EQ(errorOf([&] { sessionOver(parameters, log); }), c.error);
        EXPECT_EQ(log.built, 0);
    }
}

TEST(AftSession, AnInitialPoseWithAnyQuaternionComponentAboveTheNoiseFloorBecomesTheReference) {
    struct Case {
        Eigen::Vector4d orientation;
        bool stored;
    };
    const double s = std::sqrt(0.5);
    // 1e-12 is refused and 2e-12 accepted, which pins the floor tightly. The third case is far
    // from unit length, so it also shows that an accepted quaternion is normalised: (0, 0, 2e-12,
    // 0) becomes (0, 0, 1, 0), and its conjugate (0, 0, -1, 0) reaches the estimator.
    for (const Case &c : {Case{Eigen::Vector4d::Zero(), false}, Case{Eigen::Vector4d(0, 0, 0, 1e-12), false},
                          Case{Eigen::Vector4d(0, 0, 2e-12, 0), true}, Case{Eigen::Vector4d(s, 0, 0, s), true}}) {
        EstimatorLog log;
        std::unique_ptr<BackEnd> session = sessionOver(odometry::Parameters(), log);
        // Has to come before the first sample, whose reference pose is checked below.
        session->setInitialPose({Eigen::Vector3d(1, 2, 3), c.orientation});
        test::StillStereoScene scene;
        odometry::Output output;
        EXPECT_EQ(step(*session, scene.sample(1), output), BackEnd::NO_OUTPUT);
        ASSERT_EQ(log.samples.size(), 1u);
        const slam::SlamAft::Sample &sample = log.samples[0];
        SCOPED_TRACE(c.orientation.transpose());
        // A refused orientation discards the position with it: the reference is then the origin,
        // not (1, 2, 3).
        EXPECT_EQ(sample.referencePosition, c.stored ? Eigen::Vector3d(1, 2, 3) : Eigen::Vector3d::Zero());
        // Stored world-to-IMU, handed on IMU-to-world.
        const Eigen::Quaternionf expected = c.stored ? quaternionOf(c.orientation).normalized().conjugate()
                                                     : Eigen::Quaternionf::Identity();
        // Compares coefficients, not rotations, so a quaternion of opposite sign would fail even
        // though it turns the same way.
        EXPECT_TRUE(sample.referenceOrientation.coeffs().isApprox(expected.coeffs(), 1e-6f));
    }
}

TEST(AftSession, TheEstimatorGetsEverySampleAndOnlyFrameSamplesGiveOutputs) {
    EstimatorLog log;
    // Lost: not regraded by the session's tracking quality.
    log.status = 3;
    test::StillStereoScene scene;
    std::unique_ptr<BackEnd> session = sessionOver(scene.parameters, log);
    odometry::Output output;
    EXPECT_EQ(step(*session, scene.sample(1), output), BackEnd::NO_OUTPUT);
    // Sample 5 carries a frame set and sample 1 does not, which is what separates OUTPUT from
    // NO_OUTPUT here.
    EXPECT_EQ(step(*session, scene.sample(5), output), BackEnd::OUTPUT);
    ASSERT_EQ(log.samples.size(), 2u);
    EXPECT_FALSE(log.samples[0].hasFrame);
    EXPECT_TRUE(log.samples[1].hasFrame);
    EXPECT_EQ(log.samples[1].time, 0.05);
    EXPECT_EQ(log.samples[1].accelerometer, scene.accelerometer().cast<float>());
    // The session numbers frames from 0, and the output carries the same number.
    EXPECT_EQ(log.frameNumbers, std::vector<int>{0});
    EXPECT_EQ(output.time, 0.05);
    EXPECT_EQ(output.number, 0);
    EXPECT_EQ(log.built, 1);
    const std::string status = session->statusString();
    // rfind with position 0 matches at the start of the string only, so this is a prefix test; the
    // quality value that follows is left open.
    EXPECT_EQ(status.rfind("KFs 1, MPs -1, t 0.05, quality ", 0), 0u) << status;
}

TEST(AftSession, AfterAResetTheNewEstimatorStartsFromTheOldReferencePose) {
    EstimatorLog log;
    test::StillStereoScene scene;
    std::unique_ptr<BackEnd> session = sessionOver(scene.parameters, log);
    // A quarter turn about x, already of unit length, so the check at the end needs no
    // normalising.
    const Eigen::Vector4d orientation(std::sqrt(0.5), std::sqrt(0.5), 0, 0);
    session->setInitialPose({Eigen::Vector3d(4, 5, 6), orientation});
    odometry::Output output;
    step(*session, scene.sample(1), output);
    // Takes ownership of the old session and returns its successor. The log lies outside both, so
    // its counts run on across the reset.
    session = odometry::AftSession::resetFrom(std::move(session));
    step(*session, scene.sample(2), output);
    EXPECT_EQ(log.built, 2);
    ASSERT_EQ(log.samples.size(), 2u);
    // Index 1 is the first sample the second estimator sees. setInitialPose is not called again,
    // so the pose can only have come from the old session.
    EXPECT_EQ(log.samples[1].referencePosition, Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(log.samples[1].referenceOrientation.isApprox(quaternionOf(orientation).conjugate()));
}

TEST(AftSession, OnlyASlidingWindowSessionCanBeRebuiltAsOne) {
    try {
        odometry::AftSession::resetFrom(odometry::Session::build(odometry::Parameters(), nullptr));
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test,
        // so it does not end up in the handler below.
        FAIL() << "rebuilt";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "Orvanta error: Only a sliding-window back end can be rebuilt as one.");
    }
}

TEST(AftSession, ATriggerIsAnsweredWithTheLastOutput) {
    EstimatorLog log;
    test::StillStereoScene scene;
    std::unique_ptr<BackEnd> session = sessionOver(scene.parameters, log);
    odometry::Output output;
    ASSERT_EQ(step(*session, scene.sample(5), output), BackEnd::OUTPUT);
    ASSERT_EQ(step(*session, scene.sample(10), output), BackEnd::OUTPUT);
    // Capturing starts after the two frame steps, so the text compared below comes from the
    // triggers alone.
    testing::internal::CaptureStderr();
    odometry::Output answer;
    session->processTrigger(0.12, answer, true);
    // With the trigger at 0.12 this makes 101: the first is reported with 0.12, and the last pass
    // of this loop is the 101st, reported with 0.13.
    for (int i = 0; i < 100; ++i) session->processTrigger(0.13, answer, true);
    // Reported at the first and the 101st trigger.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: ignoring trigger 0.12\nOrvanta WARN: ignoring trigger 0.13\n");
    // The answer keeps the time of the last frame's output and is not moved to the trigger time.
    EXPECT_EQ(answer.time, output.time);
    EXPECT_EQ(answer.status, output.status);
    // Two frames were processed, so the scripted newest key frame is at x = 2 m.
    EXPECT_EQ(answer.position(), Eigen::Vector3d(2, 0, 0));
    EXPECT_EQ(answer.orientation(), output.orientation());
}

TEST(AftSession, GlobalPosesAreSkippedWithARareWarningInsteadOfFailingTheStep) {
    // Run with external pose handling on and off, since the poses must be skipped in both
    // settings.
    for (const bool externalPoseState : {true, false}) {
        EstimatorLog log;
        test::StillStereoScene scene;
        scene.parameters.core.useExternalPose = externalPoseState;
        std::unique_ptr<BackEnd> session = sessionOver(scene.parameters, log);
        slam::PoseSample pose;
        pose.position = Eigen::Vector3d(3, 2, 1);
        pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        pose.positionCovariance = Eigen::Matrix3d::Identity();
        pose.orientationVariance = 0.01;
        odometry::Output output;
        testing::internal::CaptureStderr();
        // 150 steps with one pose each cross the second report, at the 101st, and stop before a
        // third would be due at the same spacing.
        for (int k = 1; k <= 150; ++k) {
            pose.time = k * 0.01;
            EXPECT_NO_THROW(step(*session, scene.sample(k, false), {pose}, output));
        }
        const std::string warning =
            "Orvanta WARN: The sliding-window back end does not apply global pose corrections; ignoring them.\n";
        // At the first and the 101st.
        SCOPED_TRACE(externalPoseState);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
        // Skipping the pose must not skip the sample that came with it.
        EXPECT_EQ(log.samples.size(), 150u);
    }
}

TEST(AftSession, TheNewestFifteenLidarSweepsOfTheWantedKindAreKept) {
    EstimatorLog log;
    test::StillStereoScene scene;
    scene.parameters.core.lidarIndex = 2;
    std::unique_ptr<BackEnd> session = sessionOver(scene.parameters, log);
    odometry::SyncedSample sample = scene.sample(5);
    for (int i = 0; i < 20; ++i) {
        // Interleaves a wanted and an unwanted kind, 40 sweeps in all. If the limit were applied
        // before the kind filter, fewer than fifteen of kind 2 would remain.
        for (const int kind : {2, 3}) {
            auto sweep = std::make_shared<util::LidarSample>();
            sweep->kind = kind;
            // Not older than the frame: nothing is pruned by age.
            sweep->time = sample.imu.time + 0.001 * i;
            sample.lidar.push_back(sweep);
        }
    }
    odometry::Output output;
    ASSERT_EQ(step(*session, sample, output), BackEnd::OUTPUT);
    // The kept sweeps are not visible through BackEnd, so the test reaches the state through the
    // implementation class.
    auto *impl = dynamic_cast<odometry::AftSessionImpl *>(session.get());
    ASSERT_NE(impl, nullptr);
    std::unique_ptr<odometry::AftSessionState> state = impl->takeState();
    ASSERT_EQ(state->lidarSamples.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(state->lidarSamples[i]->kind, 2);
        // Of sweeps 0 to 19, the first five are gone: kept entry 0 is sweep 5, at 5 ms after the
        // sample, and entry 14 is sweep 19, at 19 ms. Order of arrival is preserved.
        EXPECT_DOUBLE_EQ(state->lidarSamples[i]->time, sample.imu.time + 0.001 * static_cast<double>(i + 5));
    }
}

} // namespace
