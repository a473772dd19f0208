// The filter back end's non-visual updates, checked against the filter
// operations they must amount to.

#include "odometry/backend/session_implementation.h"
#include "odometry/filter/ekf_pose_overwrite.h"

#include "session_scene.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using odometry::Output;

// Forwards to the real estimator and counts the trail-history clears.
class CountingQuality : public odometry::TrackingQualityEstimator {
public:
    explicit CountingQuality(const odometry::Parameters &parameters)
        : real(odometry::TrackingQualityEstimator::build(parameters)) {}
    int clears = 0;
    int trackingStatus() const override { return real->trackingStatus(); }
    bool isTracking() const override { return real->isTracking(); }
    bool isTrackingOrDegraded() const override { return real->isTrackingOrDegraded(); }
    float quality() override { return real->quality(); }
    void raiseMonitoringPenalty() override { real->raiseMonitoringPenalty(); }
    void addVisualUpdateResult(const std::array<int, 2> &counts, double time, double rate) override {
        real->addVisualUpdateResult(counts, time, rate);
    }
    void updateStatus(const odometry::TrackerControl::Output &output, double time) override {
        real->updateStatus(output, time);
    }
    void setLost(double time) override { real->setLost(time); }
    void checkGlobalPositionDistance(const Eigen::Vector3d &a, const Eigen::Matrix3d &b,
                                     const Eigen::Vector3d &c) override {
        real->checkGlobalPositionDistance(a, b, c);
    }
    void addPoseTrail(const Output::PoseTrail &trail, double span, double rate, const tracker::FrameSet &set) override {
        real->addPoseTrail(trail, span, rate, set);
    }
    void addImuSample(double rate, const odometry::SyncedSample &sample) override { real->addImuSample(rate, sample); }
    void clearTrailHistory() override {
        ++clears;
        real->clearTrailHistory();
    }
    std::string stateName() const override { return real->stateName(); }
    void reset() override { real->reset(); }
    void connectDebugAPI(odometry::DebugPublisher *publisher) override { real->connectDebugAPI(publisher); }
    std::array<float, 6> categoryScores() const override { return real->categoryScores(); }

private:
    std::unique_ptr<odometry::TrackingQualityEstimator> real;
};

// An initialised back end at rest with a few frames in its trail, and a
// filter with the same parameters to replay the expected operations on.
struct Fixture {
    test::StillStereoScene scene;
    CountingQuality *quality = nullptr;
    std::unique_ptr<odometry::SessionImpl> session;
    std::unique_ptr<odometry::EKF> expected;
    Output out;
    int k = 0;

    Fixture() {
        auto context = std::make_unique<odometry::SessionContext>(scene.parameters);
        auto counting = std::make_unique<CountingQuality>(scene.parameters);
        quality = counting.get();
        context->trackingQuality = std::move(counting);
        session = std::make_unique<odometry::SessionImpl>(context, nullptr);
        for (int i = 0; i < 40; ++i) session->process(scene.sample(k++), {}, nullptr, std::nullopt, nullptr, out);
        expected = odometry::EKF::build(scene.parameters);
        syncExpected();
    }
    void syncExpected() {
        expected->setState(session->filter().stateRef());
        expected->setCovariance(session->filter().covarianceRef());
    }
    void expectSameFilter(const char *what) const {
        EXPECT_TRUE(session->filter().stateRef().isApprox(expected->stateRef(), 1e-12))
            << what << ": " << (session->filter().stateRef() - expected->stateRef()).transpose();
        EXPECT_TRUE(session->filter().covarianceRef().isApprox(expected->covarianceRef(), 1e-12)) << what;
    }
    double trailTime(int i) const { return session->filter().poseTime(i); }
};

TEST(AuxiliaryUpdates, PoseResetAndUpdateApplyAtTheSameTrailPoseAndClearTheHistoryOnce) {
    Fixture f;
    ASSERT_GE(f.session->filter().camPoseCount(), 2);
    odometry::ExternalPoseState::Result r;
    r.time = f.trailTime(1) + 0.001;
    r.setPosition = true;
    r.position = Eigen::Vector3d(4, 5, 6);
    r.positionUpdate = true;
    r.updatePosition = Eigen::Vector3d(4.1, 5, 6);
    r.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    f.session->applyExternalPoseStateResult(r);
    EXPECT_EQ(f.quality->clears, 1);

    odometry::overwritePose(*f.expected, r.position, f.expected->poseOrientation(1), 1);
    f.expected->positionUpdate(r.updatePosition, r.positionCovariance, 1);
    f.expectSameFilter("reset, then update, both at trail pose 1");
    EXPECT_GT(f.session->filter().posePosition(1).x(), 4.0);
    EXPECT_LT(f.session->filter().posePosition(1).x(), 4.1);
}

TEST(AuxiliaryUpdates, ASpeedWithoutUncertaintyUsesTheModelAlone) {
    Fixture f;
    odometry::SpeedSample s;
    s.time = 10.0;
    s.speed = 0.2;
    s.standardDeviation = 0.0;
    f.session->speedUpdate(s);
    const double base = f.scene.parameters.core.speedUpdateStd * f.scene.parameters.core.speedUpdateStd;
    f.expected->updateSpeed(0.2, base);
    f.expectSameFilter("speed");
}

TEST(AuxiliaryUpdates, AVelocityQuarterOfASecondAfterThePreviousWeighsFourTimesLess) {
    Fixture f;
    const double std = f.scene.parameters.core.velocityUpdateStd;
    const double base = std * std;
    odometry::VelocitySample v;
    v.velocity = Eigen::Vector3d(0.01, 0, 0);
    v.covariance = Eigen::Matrix3d::Identity();
    v.time = 10.0;
    f.session->velocityUpdate(v);
    f.expected->velocityUpdate(v.velocity, base * v.covariance);
    f.expectSameFilter("first velocity: the base");
    v.time = 10.25;
    f.session->velocityUpdate(v);
    f.expected->velocityUpdate(v.velocity, 4.0 * base * v.covariance);
    f.expectSameFilter("0.25 s later: four times the base");
}

TEST(AuxiliaryUpdates, AnAltitudeFarFromEveryTrailPoseIsDropped) {
    Fixture f;
    odometry::AltitudeSample a;
    a.altitude = 3.0f;
    a.time = f.trailTime(-1) + 1.5;
    f.session->processCalibratedAltitudeSample(a, std::nullopt);
    f.expectSameFilter("1.5 s away: nothing");
    a.time = f.trailTime(1);
    f.session->processCalibratedAltitudeSample(a, std::nullopt);
    const double base =
        0.1 * f.scene.parameters.core.barometerAltitudeStd * f.scene.parameters.core.barometerAltitudeStd;
    f.expected->altitudeUpdate(3.0f, std::sqrt(base), 1);
    f.expectSameFilter("at trail pose 1");
}

} // namespace
