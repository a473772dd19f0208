/*
 * Feeds a quality estimator hand-made IMU samples, visual update results, pose trails and tracker
 * outputs at chosen times, and checks the scores, the quality and the state that follow. A penalty
 * lowers its score by a seventh per unit, the scores lower the quality, and updateStatus turns the
 * quality into a state. The first update after a build or a reset only sets a deadline, so
 * reaching tracking takes two. Tests call quality() before they read categoryScores(), even where
 * they drop its result; keep that order.
 */
#include "odometry/tracker_control/tracking_quality_estimator.h"

#include "odometry/records/synced_sample.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using odometry::TrackingQualityEstimator;
using Estimator = std::unique_ptr<TrackingQualityEstimator>;

// Positions in categoryScores(), which must match the estimator's own order. The visual update
// tests use index 1 directly.
enum { POSE_TRAIL_MATCH = 2, POSE_TRAIL_LENGTH = 3, DATA_GAP = 5 };

odometry::TrackerControl::Output trackerOutput(bool stationary = false) {
    odometry::TrackerControl::Output output;
    output.stationary = stationary;
    return output;
}

// The parameters are static so that a reference to them stays valid after the return. Each call
// first restores the defaults, so no change leaks from one test to the next. All estimators share
// this one object, so finish with one before building another.
Estimator buildWith(const std::function<void(odometry::Parameters &)> &change = nullptr) {
    static odometry::Parameters parameters;
    parameters = odometry::Parameters();
    if (change) change(parameters);
    return TrackingQualityEstimator::build(parameters);
}

// Gravity alone, as for a device at rest, so that only the time differs between samples.
odometry::SyncedSample imuSampleAt(double t) {
    odometry::SyncedSample sample;
    sample.imu.time = t;
    sample.imu.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    return sample;
}

TEST(TrackingQualityEstimatorTest, AFreshEstimatorIsInitialisingWithFullQuality) {
    Estimator estimator = buildWith();
    EXPECT_EQ(estimator->trackingStatus(), 0);
    EXPECT_EQ(estimator->stateName(), "INIT");
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    estimator->updateStatus(trackerOutput(), 5.0);
    EXPECT_EQ(estimator->stateName(), "INIT") << "the first update only sets the deadline";
    estimator->updateStatus(trackerOutput(), 5.1);
    EXPECT_TRUE(estimator->isTracking());
    EXPECT_EQ(estimator->trackingStatus(), 2);
    EXPECT_EQ(estimator->stateName(), "");
}

// The same quality leads to different states depending on where it starts: 0.6 keeps INIT waiting
// but degrades tracking, and 0.05 means LOST only once tracking was reached. The cases lie on
// either side of the thresholds and do not pin their exact values.
TEST(TrackingQualityEstimatorTest, StateMachineByQuality) {
    struct Case {
        const char *name;
        // Monitoring penalty of 7 x (1 - quality).
        double penalty;
        bool trackingFirst;
        TrackingQualityEstimator::State expected;
    };
    const std::vector<Case> cases{
        {"0.6 from INIT stays INIT", 2.8, false, TrackingQualityEstimator::INIT},
        {"0.85 from INIT tracks", 1.05, false, TrackingQualityEstimator::TRACKING},
        {"0.05 from INIT stays INIT", 6.65, false, TrackingQualityEstimator::INIT},
        {"0.85 from TRACKING keeps tracking", 1.05, true, TrackingQualityEstimator::TRACKING},
        {"0.6 from TRACKING degrades", 2.8, true, TrackingQualityEstimator::DEGRADED},
        {"0.05 from TRACKING is lost", 6.65, true, TrackingQualityEstimator::LOST},
    };
    // Indexed by State, so it depends on the order of that enum. DEGRADED reports the same status
    // as TRACKING.
    const std::array<int, 4> statusOf{{0, 2, 2, 3}};
    for (const Case &c : cases) {
        // This sets how much one raiseMonitoringPenalty() adds: 2.8 units give a quality of 1 -
        // 2.8 / 7 = 0.6.
        Estimator estimator = buildWith([&c](odometry::Parameters &p) { p.core.monitoringPenalty = c.penalty; });
        estimator->updateStatus(trackerOutput(), 0.0);
        if (c.trackingFirst) {
            estimator->updateStatus(trackerOutput(), 1.0);
            ASSERT_TRUE(estimator->isTracking()) << c.name;
        }
        // The penalty comes after the optional step to TRACKING, which needs full quality, and
        // before the update that judges it.
        estimator->raiseMonitoringPenalty();
        estimator->updateStatus(trackerOutput(), 2.0);
        EXPECT_EQ(estimator->trackingStatus(), statusOf[c.expected]) << c.name;
        EXPECT_EQ(estimator->isTrackingOrDegraded(),
                  c.expected == TrackingQualityEstimator::TRACKING || c.expected == TrackingQualityEstimator::DEGRADED)
            << c.name;
        // A lost estimator reports zero instead of the computed 0.05, while one still in INIT does
        // report 0.05.
        if (c.expected != TrackingQualityEstimator::LOST) {
            EXPECT_NEAR(estimator->quality(), 1.0 - c.penalty / 7.0, 1e-6) << c.name;
        } else {
            EXPECT_EQ(estimator->quality(), 0.0f) << c.name;
        }
    }
}

TEST(TrackingQualityEstimatorTest, AShortTrailLowersQualityUntilTheTrackerIsStationary) {
    Estimator estimator = buildWith();
    const tracker::FrameSet frameSet;
    auto trailAt = [](double t) {
        return odometry::Output::PoseTrail{{t, 0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)}};
    };
    // The longest span seen sets the expectation; later spans of a tenth of it are too short.
    estimator->addPoseTrail(trailAt(0.0), 1.0, 10.0, frameSet);
    // Six short trails a second apart build up 6 penalty units, which leaves a score of 1 - 6 / 7
    // = 1 / 7.
    for (int t = 1; t <= 6; ++t) estimator->addPoseTrail(trailAt(t), 0.1, 10.0, frameSet);
    const float q = estimator->quality();
    EXPECT_NEAR(estimator->categoryScores()[POSE_TRAIL_LENGTH], 1.0 / 7.0, 1e-6);
    EXPECT_LT(q, 0.8f);
    // A device standing still cannot build a long trail, so a stationary tracker output clears the
    // penalty at once.
    estimator->updateStatus(trackerOutput(true), 6.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    EXPECT_FLOAT_EQ(estimator->categoryScores()[POSE_TRAIL_LENGTH], 1.0f);
    estimator->addPoseTrail(trailAt(7.0), 1.0, 10.0, frameSet);
    estimator->updateStatus(trackerOutput(false), 7.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f) << "a long trail resets the penalty";
}

TEST(TrackingQualityEstimatorTest, DataGapsCostHalfTheGapInSeconds) {
    struct Case {
        double gap;
        float score;
    };
    // A gap of 0.5 s costs nothing, although half of it would be 0.25, so the charge starts above
    // that length. Then the whole gap counts: 0.6 s gives 1 - 0.3 = 0.7. The cost of 3 s would be
    // 1.5, and the score stops at zero.
    for (const Case &c : {Case{1.0, 0.5f}, Case{0.5, 1.0f}, Case{0.6, 0.7f}, Case{3.0, 0.0f}}) {
        Estimator estimator = buildWith();
        // The first sample has no predecessor and only gives the gap its start.
        estimator->addImuSample(200.0, imuSampleAt(10.0));
        estimator->addImuSample(200.0, imuSampleAt(10.0 + c.gap));
        estimator->quality();
        EXPECT_NEAR(estimator->categoryScores()[DATA_GAP], c.score, 1e-6) << c.gap;
    }
}

TEST(TrackingQualityEstimatorTest, SetLostWaitsHalfASecondBeforeRecovering) {
    Estimator estimator = buildWith();
    estimator->setLost(10.0);
    EXPECT_EQ(estimator->trackingStatus(), 3);
    EXPECT_EQ(estimator->stateName(), "LOST");
    // 10.5 is exactly half a second after the loss and still counts as lost; the wait must be
    // exceeded, not just reached.
    for (double t : {10.2, 10.5}) {
        estimator->updateStatus(trackerOutput(), t);
        EXPECT_EQ(estimator->trackingStatus(), 3) << t;
    }
    // A single update is enough here, because the loss has already started the wait.
    estimator->updateStatus(trackerOutput(), 10.51);
    EXPECT_TRUE(estimator->isTracking());
}

TEST(TrackingQualityEstimatorTest, AFarGlobalPositionLatchesLostUntilReset) {
    Estimator estimator = buildWith([](odometry::Parameters &p) { p.core.lostGlobalPositionSigmas = 3.0; });
    const Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
    estimator->updateStatus(trackerOutput(), 0.0);
    estimator->updateStatus(trackerOutput(), 1.0);
    ASSERT_TRUE(estimator->isTracking());
    testing::internal::CaptureStderr();
    // With an identity covariance one sigma is one metre, so 2 m stays below the limit of 3 and
    // nothing may be logged.
    estimator->checkGlobalPositionDistance(Eigen::Vector3d::Zero(), covariance, Eigen::Vector3d(2, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // The height difference does not count in sigmas: 4 m sideways gives 4.0 although the point is
    // also 10 m higher. The distance in metres does include it: the root of 16 + 100 is about
    // 10.8.
    estimator->checkGlobalPositionDistance(Eigen::Vector3d::Zero(), covariance, Eigen::Vector3d(4, 0, 10));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(
            "Orvanta WARN: Setting LOST tracking status due to distance of 4.0 sigmas to global position (10.8m)."),
        std::string::npos);
    // Unlike after setLost, waiting does not help: the status is still lost 18 s later, and only
    // reset() releases it.
    for (double t : {2.0, 20.0}) {
        estimator->updateStatus(trackerOutput(), t);
        EXPECT_EQ(estimator->trackingStatus(), 3);
    }
    estimator->reset();
    EXPECT_EQ(estimator->stateName(), "INIT");
    estimator->updateStatus(trackerOutput(), 21.0);
    estimator->updateStatus(trackerOutput(), 22.0);
    EXPECT_TRUE(estimator->isTracking());
}

TEST(TrackingQualityEstimatorTest, RejectedVisualUpdatesRaiseAndAcceptedOnesLowerThePenalty) {
    Estimator estimator = buildWith();
    estimator->updateStatus(trackerOutput(), 0.0);
    estimator->updateStatus(trackerOutput(), 0.01);
    ASSERT_TRUE(estimator->isTracking());
    double t = 0.0;
    // No track of these updates is accepted. The twelfth frame already adds to the penalty, so 60
    // frames make 49 additions: 49 x 2 / 30 = 3.27 units, a score of about 0.53.
    for (int i = 0; i < 60; ++i, t += 1.0 / 30) estimator->addVisualUpdateResult({{10, 0}}, t, 30.0);
    estimator->quality();
    const float rejected = estimator->categoryScores()[1];
    // 12 frames fill the window; every later frame adds 2 / 30.
    EXPECT_NEAR(rejected, 1.0 - 49 * (2.0 / 30) / 7.0, 1e-5);
    // The clock runs on from the first loop, since a restart at zero would send the updates back
    // in time.
    for (int i = 0; i < 60; ++i, t += 1.0 / 30) estimator->addVisualUpdateResult({{10, 10}}, t, 30.0);
    estimator->quality();
    EXPECT_GT(estimator->categoryScores()[1], rejected);
}

TEST(TrackingQualityEstimatorTest, VisualUpdatesWearOffTheMonitoringPenalty) {
    Estimator estimator = buildWith();
    estimator->raiseMonitoringPenalty();
    EXPECT_NEAR(estimator->quality(), 1.0 - 5.0 / 7.0, 1e-6);
    double t = 0.0;
    // All tracks are accepted, so only the monitoring penalty changes. The first update takes off
    // nothing, the second 0.1 and the other eight 0.2 each, the limit at 10 frames a second. That
    // leaves 5 - 1.7 = 3.3 units and a quality of about 0.53.
    for (int i = 0; i < 10; ++i, t += 0.1) estimator->addVisualUpdateResult({{5, 5}}, t, 10.0);
    // Each update takes off the time since the first one, at most two frame intervals.
    EXPECT_NEAR(estimator->quality(), 1.0 - (5.0 - 0.1 - 8 * 0.2) / 7.0, 1e-5);
}

// A straight trail of frames 4 m apart, newest first, with an optional bend.
odometry::Output::PoseTrail straightTrail(int newestFrame, int length, int bentFrame = -1) {
    odometry::Output::PoseTrail trail;
    for (int k = 0; k < length; ++k) {
        const int frame = newestFrame - k;
        // The bent frame is moved 4 m sideways. The default of -1 matches no frame, because the
        // trails here end at frame 0.
        const Eigen::Vector3d position(4.0 * frame, frame == bentFrame ? 4.0 : 0.0, 0.0);
        trail.push_back({0.1 * frame, frame, position, Eigen::Vector4d(1, 0, 0, 0)});
    }
    return trail;
}

TEST(TrackingQualityEstimatorTest, ABentTrailRaisesThePoseTrailMatchPenalty) {
    const tracker::FrameSet frameSet;
    for (bool bent : {false, true}) {
        Estimator estimator = buildWith();
        // Each frame is kept with the pose it had when it was the newest.
        for (int newest = 0; newest <= 6; ++newest) {
            estimator->addPoseTrail(straightTrail(newest, newest + 1), 0.0, 0.0, frameSet);
        }
        // Frame 4 was kept at (16, 0, 0) when it was the newest; the bent trail now puts it at
        // (16, 4, 0). That one disagreement costs 0.1 units, a score of about 0.986.
        estimator->addPoseTrail(straightTrail(7, 8, bent ? 4 : -1), 0.0, 0.0, frameSet);
        estimator->quality();
        EXPECT_NEAR(estimator->categoryScores()[POSE_TRAIL_MATCH], bent ? 1.0 - 0.1 / 7.0 : 1.0, 1e-6) << bent;
        // Clearing the history also drops the penalty it led to, so the score is full again.
        estimator->clearTrailHistory();
        estimator->quality();
        EXPECT_FLOAT_EQ(estimator->categoryScores()[POSE_TRAIL_MATCH], 1.0f);
    }
}

TEST(TrackingQualityEstimatorTest, ResetCapsPenaltiesAndRaisesTheDataGapScore) {
    Estimator estimator = buildWith();
    const tracker::FrameSet frameSet;
    auto trailAt = [](double t) {
        return odometry::Output::PoseTrail{{t, 0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)}};
    };
    estimator->addPoseTrail(trailAt(0.0), 1.0, 10.0, frameSet);
    // Five seconds of too short a trail bring the penalty above the cap, so that reset() has
    // something to cut. The 3 s IMU gap below does the same for the data gap score, which would be
    // zero without the reset.
    estimator->addPoseTrail(trailAt(5.0), 0.1, 10.0, frameSet);
    estimator->addImuSample(100.0, imuSampleAt(0.0));
    estimator->addImuSample(100.0, imuSampleAt(3.0));
    estimator->reset();
    estimator->quality();
    // (1 - 0.8) x 7 + 0.2 = 1.6 penalty units at most.
    EXPECT_NEAR(estimator->categoryScores()[POSE_TRAIL_LENGTH], 1.0 - 1.6 / 7.0, 1e-6);
    EXPECT_FLOAT_EQ(estimator->categoryScores()[DATA_GAP], 0.8f);
}

} // namespace

namespace {

TEST(TrackingQualityEstimatorTest, AFrameIntervalBelowOneCountsAsOne) {
    // With an interval of zero the penalty has to grow exactly as in the test of rejected updates
    // with default parameters, so the expected score is the same, about 0.53.
    Estimator estimator = buildWith([](odometry::Parameters &p) { p.core.visualUpdateEveryNthFrame = 0; });
    estimator->updateStatus(trackerOutput(), 0.0);
    estimator->updateStatus(trackerOutput(), 0.01);
    double t = 0.0;
    for (int i = 0; i < 60; ++i, t += 1.0 / 30) estimator->addVisualUpdateResult({{10, 0}}, t, 30.0);
    estimator->quality();
    EXPECT_NEAR(estimator->categoryScores()[1], 1.0 - 49 * (2.0 / 30) / 7.0, 1e-5);
}

} // namespace
