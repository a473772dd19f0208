// The filter back end on its own: construction, initialisation, the step
// results, resets and the queries the odometry control makes.

#include "odometry/control/control_parts.h"
#include "odometry/filtersession/session.h"
#include "odometry/filtersession/session_implementation.h"

#include "session_scene.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using odometry::BackEnd;
using odometry::Output;

// One back end together with the scene that feeds it. k is the index of the next IMU step, and
// since the scene turns it into the sample time, it must only grow while a session runs. Tests
// change scene settings after construction but before the first step, because the scene reads them
// whenever it makes a sample.
struct SessionRun {
    test::StillStereoScene scene;
    std::unique_ptr<odometry::EkfBackEnd> session;
    Output out;
    int k = 0;

    // The scene gets the parameters before the session is built from them, so the gravity it
    // simulates and the images it makes follow the same settings as the filter.
    explicit SessionRun(const odometry::Parameters &parameters) {
        scene.parameters = parameters;
        session = odometry::Session::build(scene.parameters, nullptr);
    }
    SessionRun() : SessionRun(odometry::Parameters()) {}

    // k moves on even when withFrame is false, so a frame set due at that step is dropped rather
    // than postponed. After the call, k is one past the sample just processed.
    BackEnd::ProcessResult step(bool withFrame = true, const std::vector<slam::PoseSample> &poses = {}) {
        return session->process(scene.sample(k++, withFrame), poses, std::nullopt, out);
    }
    // Steps until the initialiser has finished (it needs a frame set).
    void initialise() {
        // The limit of 100 steps is one second of IMU time with 20 frame sets, so a session that
        // never initialises fails below instead of looping for ever. The fatal assertion leaves
        // only this helper, not the calling test.
        for (int i = 0; i < 100 && session->needsInitialState(); ++i) step();
        ASSERT_FALSE(session->needsInitialState());
    }
};

TEST(FilterSession, AFreshBackEndIsUninitialisedUnalignedWithAnEmptyTrail) {
    SessionRun run;
    EXPECT_TRUE(run.session->needsInitialState());
    EXPECT_EQ(run.session->fusionReadiness(), 2);
    EXPECT_FALSE(run.session->isGloballyAligned());
    const std::string status = run.session->statusString();
    EXPECT_NE(status.find(", trail len (s) 0"), std::string::npos) << status;
    EXPECT_NE(status.find(", INIT"), std::string::npos) << status;
}

TEST(FilterSession, AStereoSessionStartsThroughTheStereoInitialiser) {
    SessionRun run;
    // The stereo initialiser is reached through the implementation type, so the cast has to
    // succeed before anything else can be checked.
    const auto *impl = dynamic_cast<const odometry::SessionImpl *>(run.session.get());
    ASSERT_NE(impl, nullptr);
    ASSERT_NE(impl->stereoInitialiser(), nullptr) << "stereo is on by default";
    run.initialise();
    // The session can stop needing an initial state while the stereo initialiser is still working,
    // hence a second wait of up to 200 steps, or 40 frame sets.
    for (int i = 0; i < 200 && !impl->stereoInitialiser()->isDone(); ++i) run.step();
    EXPECT_TRUE(impl->stereoInitialiser()->isDone());
    EXPECT_LT(run.out.position().norm(), 0.01) << "at rest";

    // With stereo off there is no stereo initialiser at all. This session is only built, never
    // stepped, so the scene's image pairs do not reach it.
    odometry::Parameters mono;
    mono.tracker.useStereo = false;
    const SessionRun monoRun(mono);
    EXPECT_EQ(dynamic_cast<const odometry::SessionImpl &>(*monoRun.session).stereoInitialiser(), nullptr);
}

TEST(FilterSession, TheStereoInitialiserFindsItsReferenceWhenTheFirstFramesWereSkipped) {
    // The caller's frame numbers run ahead of the back end's own count.
    odometry::Parameters parameters;
    // With a nonzero limit, idle frames could also end the initialiser, as in the test with the
    // dark second camera, and a reference that was never found would go unnoticed.
    parameters.core.ekfInitMaxIdleFrames = 0; // finished only by its own updates
    SessionRun run(parameters);
    // The first frame set now has number 10 but sequenceIndex 0.
    run.scene.numberOffset = 10;
    const auto &impl = dynamic_cast<const odometry::SessionImpl &>(*run.session);
    run.initialise();
    for (int i = 0; i < 200 && !impl.stereoInitialiser()->isDone(); ++i) run.step();
    EXPECT_TRUE(impl.stereoInitialiser()->isDone());
}

TEST(FilterSession, AStereoPairThatNeverMatchesDoesNotHoldTheVisualUpdateBack) {
    SessionRun run;
    run.scene.secondDark = true;
    const auto &impl = dynamic_cast<const odometry::SessionImpl &>(*run.session);
    run.initialise();
    int frames = 0;
    // Only steps that gave an output are counted, starting after initialise(). If the 200 steps
    // run out first, the isDone() check below fails.
    for (int i = 0; i < 200 && !impl.stereoInitialiser()->isDone(); ++i)
        frames += run.step() == BackEnd::OUTPUT ? 1 : 0;
    EXPECT_TRUE(impl.stereoInitialiser()->isDone());
    EXPECT_LE(frames, int(run.scene.parameters.core.ekfInitMaxIdleFrames) + 2);
}

TEST(FilterSession, TheCameraSeeingMotionVetoesTheImuStationarityVerdict) {
    // The accelerometer reads gravity and quiet noise in both cases, as when
    // standing still or gliding at a steady speed.
    for (const double pan : {0.0, 3.0}) {
        // Both runs start with an equally seeded noise generator, so a given step has the same IMU
        // reading in each and only the images differ.
        odometry::Parameters parameters;
        parameters.core.useImuStationarityDetection = true;
        SessionRun run(parameters);
        run.scene.accelerometerNoise = 0.01;
        // At 3 pixels per frame set, the tenth set is drawn 27 pixels from where the first one
        // was.
        run.scene.panPixels = pan;
        run.initialise();
        int stationary = 0, frames = 0;
        for (int i = 0; i < 300; ++i) {
            // The output record is read only after a step that gave one; otherwise it could still
            // hold an earlier result.
            if (run.step() == BackEnd::NO_OUTPUT) continue;
            ++frames;
            stationary += run.out.stationaryImu ? 1 : 0;
        }
        // 300 consecutive steps contain 60 multiples of five, so more than 50 outputs means that
        // nearly every frame set got through and the counts below rest on enough frames.
        ASSERT_GT(frames, 50);
        if (pan == 0.0)
            EXPECT_GT(stationary, frames / 2) << "still";
        else
            EXPECT_EQ(stationary, 0) << "the scene slides past";
    }
}

TEST(FilterSession, TheGyroscopeBiasReadAtRestIsAsSureAsTheSamplesAllow) {
    // A consumer gyroscope at rest (0.0566 rad/s of white noise per sample)
    // with a bias the filter starts out not knowing. Read from the mean of
    // each frame interval's samples, the bias converges and the filter's own
    // variance covers its error; read from one sample per frame with a fixed
    // tiny variance, it follows that sample's noise and claims far more.
    const Eigen::Vector3d bias(0.02, -0.015, 0.01);
    // Limits for one way of reading the bias: maxError bounds the length of the error vector in
    // rad/s, the other two bound the squared error measured against the filter's own variance.
    struct Case {
        bool fromMean;
        double maxError;
        double minNees, maxNees;
    };
    // The true bias is about 0.027 rad/s long, so an estimate left at zero fails the 0.012 limit.
    // The second case must be overconfident: its ratio has to exceed 100, while 1.0 and 1e300
    // leave its other limits practically open.
    for (const Case c : {Case{true, 0.012, 0.0, 16.3}, Case{false, 1.0, 100.0, 1e300}}) {
        odometry::Parameters parameters;
        parameters.core.gyroNoiseStd = 0.0566;
        // A deviation of 0.05 rad/s is wider than the whole bias, so the true value lies well
        // within what the filter first considers possible.
        parameters.core.initialGyroBiasVariance = 0.05; // read as a standard deviation
        parameters.core.visualStationarityGyroBiasMean = c.fromMean;
        SessionRun run(parameters);
        run.scene.gyroscopeBias = bias;
        run.scene.gyroscopeNoise = 0.0566;
        run.initialise();
        int stationaryFrames = 0;
        for (int i = 0; i < 400; ++i)
            if (run.step() != BackEnd::NO_OUTPUT && run.out.stationaryVisual) ++stationaryFrames;
        // 400 steps carry 80 frame sets, and more than half of them must be seen as stationary, or
        // the estimate would say little about readings at rest.
        ASSERT_GT(stationaryFrames, 40);
        const odometry::EKF &filter = dynamic_cast<const odometry::SessionImpl &>(*run.session).filter();
        const Eigen::Vector3d error = filter.biasGyroscopeAdditive() - bias;
        // The variance carries the square of covarianceScale while the bias itself is unscaled: a
        // scale of 10 would call for a division by 100. Without it the ratio below would be wrong
        // by that factor.
        const double scale = parameters.core.covarianceScale * parameters.core.covarianceScale;
        const Eigen::Vector3d variance = filter.biasGyroscopeAdditiveVariance() / scale;
        // Each axis adds its squared error over its variance, leaving out correlations between
        // axes. An error of 0.01 with a variance of 0.0001 adds 1, so a filter that judges itself
        // correctly averages about 3.
        const double nees = (error.array().square() / variance.array()).sum();
        EXPECT_LT(error.norm(), c.maxError) << c.fromMean;
        EXPECT_GT(nees, c.minNees) << c.fromMean << " " << error.transpose() << " " << variance.transpose();
        EXPECT_LT(nees, c.maxNees) << c.fromMean << " " << error.transpose() << " " << variance.transpose();
    }
}

TEST(FilterSession, ASlamSessionChecksItsPartsWhenItIsBuilt) {
    // One way to alter the parts or parameters before building, and the message expected from the
    // build.
    struct Case {
        const char *name;
        std::function<void(slam::SlamParts &, odometry::Parameters &)> change;
        std::string error;
    };
    for (const Case &c : {
             Case{"the standard parts", [](slam::SlamParts &, odometry::Parameters &) {}, "<no exception>"},
             Case{"no bundle adjuster",
                  [](slam::SlamParts &parts, odometry::Parameters &) { parts.buildBundleAdjuster = nullptr; },
                  "Orvanta error: The bundle adjuster is not available in this build."},
             Case{"a mapper callback without a mapper",
                  [](slam::SlamParts &parts, odometry::Parameters &) { parts.sessionHasMapperCallback = true; },
                  "Orvanta error: The mapper is not available in this build."},
             Case{"dense reconstruction without it",
                  [](slam::SlamParts &parts, odometry::Parameters &parameters) {
                      // No mapper is present here either, as in the last case, yet the message
                      // names the reconstruction: its absence is reported before the mapper's.
                      parameters.slam.useReconstruction = true;
                      parts.buildReconstruction = nullptr;
                  },
                  "Orvanta error: The dense reconstruction is not available in this build."},
             // Meshes reach the user through the mapper, which the session's
             // own layer adds.
             Case{"dense reconstruction without a mapper",
                  [](slam::SlamParts &, odometry::Parameters &parameters) { parameters.slam.useReconstruction = true; },
                  "Orvanta error: The mapper is not available in this build."},
         }) {
        // Parts and parameters are made anew for each case, so a builder removed in one does not
        // stay missing in the next.
        odometry::ControlParts parts = odometry::ControlParts::standard();
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        c.change(parts.slam, parameters);
        // The session built here is dropped at once; only the message of an exception, if one is
        // thrown, matters.
        EXPECT_EQ(errorOf([&] { parts.buildFilterSession(parameters, nullptr, parts.slam); }), c.error) << c.name;
    }
}

TEST(FilterSession, OnlySamplesWithFrameSetsGiveOutputs) {
    SessionRun run;
    run.initialise();
    EXPECT_EQ(run.step(false), BackEnd::NO_OUTPUT) << "inertial step only";
    int outputs = 0;
    for (int i = 0; i < 40; ++i) {
        // Taken before the step, because step() advances k.
        const bool frame = run.k % test::StillStereoScene::IMU_PER_FRAME == 0;
        const BackEnd::ProcessResult result = run.step();
        if (!frame) {
            EXPECT_EQ(result, BackEnd::NO_OUTPUT);
        }
        // A frame set may also pass without an output, since the images repeat, so only the number
        // of outputs is checked after the loop.
        if (result == BackEnd::OUTPUT) {
            ++outputs;
            // k has already advanced: the sample of step 10 leaves it at 11, and the output time
            // is 10 * 0.01. Both sides compute the same product, so exact equality holds.
            EXPECT_EQ(run.out.time, (run.k - 1) * test::StillStereoScene::IMU_STEP);
            EXPECT_LT(run.out.position().norm(), 0.01) << "at rest";
        }
    }
    EXPECT_GE(outputs, 2) << "repeated images go through at least every 0.3 s";
    EXPECT_GT(run.out.poseTrailSize(), 0u);
    EXPECT_NE(run.session->statusString().find(", trail len (s) "), std::string::npos);
}

TEST(FilterSession, TheOutputAccelerationIsTheLatestReadingInWorldAxesWithoutGravity) {
    SessionRun run;
    run.initialise();
    for (int i = 0; i < 20; ++i) run.step();
    // A push of 0.5 m/s² along the camera's x axis, which is level: a
    // horizontal acceleration of the device.
    bool output = false;
    for (int i = 0; i < 40 && !output; ++i) {
        // Made by hand instead of through step(), so that the reading can be changed before the
        // filter sees it; k still advances to keep the sample times rising.
        odometry::SyncedSample sample = run.scene.sample(run.k++);
        sample.imu.accelerometer.x() += 0.5;
        output = run.session->process(sample, {}, std::nullopt, run.out) != BackEnd::NO_OUTPUT;
    }
    ASSERT_TRUE(output);
    const Eigen::Vector3d a = run.out.acceleration.cast<double>();
    // Only the horizontal length is compared, so the test does not depend on the heading of the
    // camera's x axis in the world. The vertical part must vanish, which it would not if gravity
    // were left in.
    EXPECT_NEAR(a.head<2>().norm(), 0.5, 0.1) << a.transpose();
    EXPECT_NEAR(a.z(), 0.0, 0.1) << a.transpose();
}

TEST(FilterSession, AccGyroTimeDifferenceIsReportedAbove25Milliseconds) {
    struct Case {
        double difference;
        bool reported;
    };
    // The limit itself is not reported, only what lies above it. The text searched for ends in
    // 0.025, which also matches a printed 0.0251.
    for (const Case &c : {Case{0.025, false}, Case{0.0251, true}}) {
        SessionRun run;
        run.initialise();
        odometry::SyncedSample sample = run.scene.sample(run.k++, false);
        sample.imu.accelerometerTime = sample.imu.time - c.difference;
        // Capturing starts after initialisation, so only what this one sample prints is searched.
        testing::internal::CaptureStderr();
        run.session->process(sample, {}, std::nullopt, run.out);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("Orvanta WARN: Large acc-gyro timestamp difference: 0.025") != std::string::npos,
                  c.reported)
            << c.difference << ": " << printed;
    }
}

TEST(FilterSession, ProvisionalTakeOffPoseIsReportedAsTracking) {
    odometry::Parameters parameters;
    parameters.core.useTakeOffInit = true;
    SessionRun run(parameters);
    slam::PoseSample pose;
    pose.position = Eigen::Vector3d(1, 2, 3);
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    pose.positionCovariance = 0.5 * Eigen::Matrix3d::Identity();
    pose.kind = slam::PoseSample::EXTERNAL;
    // The very first step carries a frame set, so the external pose can come out at once, before
    // the filter has a state of its own.
    EXPECT_EQ(run.step(true, {pose}), BackEnd::OUTPUT);
    EXPECT_EQ(run.out.status, 2);
    EXPECT_EQ(run.out.trackingQuality, 1.0f);
    // Compared exactly: the pose and its covariance are passed on, not filtered. The velocity
    // covariance checked below is not set in the pose sample.
    EXPECT_EQ(run.out.position(), pose.position);
    EXPECT_EQ(run.out.positionCovariance(), pose.positionCovariance);
    EXPECT_EQ(run.out.velocityCovariance(), 0.01 * Eigen::Matrix3d::Identity());
    // The provisional output does not count as initialisation.
    EXPECT_TRUE(run.session->needsInitialState());
    EXPECT_EQ(run.step(false, {}), BackEnd::NO_OUTPUT) << "no frame set, no provisional output";
}

TEST(FilterSession, ResetKeepsOrForgetsThePose) {
    // The orientation a plain start finds from gravity.
    SessionRun first;
    first.initialise();
    // Used in the initial pose below so that the starting orientation agrees with the gravity the
    // scene's accelerometer shows.
    const Eigen::Vector4d level = first.session->orientation();
    const Eigen::Vector3d start(1, 2, 3);
    for (const bool keepPose : {false, true}) {
        SessionRun run;
        run.session->setInitialPose({start, level});
        run.initialise();
        for (int i = 0; i < 20; ++i) run.step();
        ASSERT_TRUE(run.session->lastGoodPosition().isApprox(start, 1e-3)) << "tracking at rest where it started";
        // Copied out before the reset, which takes ownership of the old session.
        const Eigen::Vector3d lastGood = run.session->lastGoodPosition();
        // The rebuilt session replaces the old one while the scene and k carry on, so sample times
        // keep rising across the reset.
        run.session = odometry::Session::resetFrom(std::move(run.session), nullptr, keepPose);
        EXPECT_FALSE(run.session->isGloballyAligned());
        EXPECT_EQ(run.session->fusionReadiness(), 2);
        EXPECT_TRUE(run.session->needsInitialState());
        if (keepPose) {
            EXPECT_EQ(run.session->lastGoodPosition(), lastGood);
        } else {
            // Forgetting clears the last good position until the session has initialised again.
            EXPECT_EQ(run.session->lastGoodPosition(), Eigen::Vector3d::Zero());
        }
        run.initialise();
        for (int i = 0; i < 20; ++i) run.step();
        // Starting over keeps the initialiser's own seed; keeping the pose
        // starts from the last well-tracked one (the same place here).
        EXPECT_LT((run.out.position() - start).norm(), 0.01) << keepPose << ": " << run.out.position().transpose();
        EXPECT_TRUE(run.session->orientation().isApprox(level, 1e-3)) << keepPose;
    }
}

TEST(FilterSession, OnlyFilterBackEndsCanBeRebuilt) {
    // A back end that is not a filter session. Its return values are mere placeholders, since
    // resetFrom has to refuse it for its type.
    class Other : public odometry::EkfBackEnd {
        void connectDebugAPI(odometry::DebugAPI &) override {}
        std::string statusString() const override { return {}; }
        ProcessResult process(const odometry::SyncedSample &, const std::vector<slam::PoseSample> &,
                              const std::optional<util::GnssConverter> &, Output &) override {
            return NO_OUTPUT;
        }
        bool needsInitialState() const override { return false; }
        bool setInitialState(const InitialState &) override { return true; }
        void processTrigger(double, Output &, bool) override {}
        void setInitialPose(const InitialPose &) override {}
        double timeShift() const override { return 0.0; }
        int fusionReadiness() const override { return 2; }
        bool isGloballyAligned() const override { return false; }
        bool ignoresGlobalPoseInputs() const override { return false; }
        Eigen::Vector3d lastGoodPosition() const override { return Eigen::Vector3d::Zero(); }
        Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
    };
    EXPECT_EQ(errorOf([] { odometry::Session::resetFrom(std::make_unique<Other>(), nullptr, true); }),
              "Orvanta error: Only a filter back end can be rebuilt as one.");
}

} // namespace
