// The filter back end's non-visual updates, checked against the filter
// operations they must amount to.

#include "odometry/filter/ekf_pose_overwrite.h"
#include "odometry/filtersession/session_implementation.h"
#include "odometry/records/debug_api.h"
#include "odometry/records/vio_adapter.h"
#include "tracker/records/frame_visualization.h"
#include "util/math/quaternion.h"

#include "session_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace {

using odometry::Output;

// Forwards to the real estimator and counts the trail-history clears.
class CountingQuality : public odometry::TrackingQualityEstimator {
public:
    // Builds the real estimator from the same parameters, so the back end behaves as it would
    // without the wrapper.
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
        // Counted and still forwarded: swallowing the call would leave the real estimator with a
        // history the back end believes is gone.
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

using Update = odometry::DebugPublisher::Update;

// Keeps what the back end publishes.
class UpdateLog : public odometry::DebugPublisher {
public:
    // Kept in the order of publication, which the tests compare as well as the contents.
    std::vector<std::pair<Update, double>> updates;
    std::vector<double> frameSteps;
    // Measured direction first, expected second, each as (east, north).
    std::vector<std::pair<Eigen::Vector2d, Eigen::Vector2d>> magnetometer;
    void onUpdate(Update kind, double time) override { updates.emplace_back(kind, time); }
    // Keeps the time and no reference to the adapter or the frame set, which are lent for the
    // call.
    void onFrameStep(double time, const odometry::VioAdapter &, const tracker::FrameSet &) override {
        frameSteps.push_back(time);
    }
    void onMagnetometer(double, const Eigen::Vector2d &measured, const Eigen::Vector2d &expected) override {
        magnetometer.emplace_back(measured, expected);
    }
};

// An initialised back end at rest with a few frames in its trail, and a
// filter with the same parameters to replay the expected operations on.
struct Fixture {
    test::StillStereoScene scene;
    // Not owned: the object belongs to the context handed to the session, so this pointer is good
    // only while the session lives.
    CountingQuality *quality = nullptr;
    std::unique_ptr<odometry::SessionImpl> session;
    std::unique_ptr<odometry::EKF> expected;
    Output out;
    // Index of the next scene sample. Tests that feed more samples go on from here, so time keeps
    // moving forward.
    int k = 0;

    explicit Fixture(odometry::DebugAPI *debug = nullptr, double declinationDegrees = 0.0) {
        // Set before the context and both filters are built from these parameters.
        scene.parameters.core.magneticDeclinationDegrees = declinationDegrees;
        auto context = std::make_unique<odometry::SessionContext>(scene.parameters);
        context->debugAPI = debug;
        auto counting = std::make_unique<CountingQuality>(scene.parameters);
        // Taken before the move below, which leaves the unique_ptr empty.
        quality = counting.get();
        context->trackingQuality = std::move(counting);
        session = std::make_unique<odometry::SessionImpl>(context, nullptr);
        // Feeds samples 0 to 39, with frame sets at 0, 5, ... 35, so k ends at 40 and eight frame
        // sets have been seen.
        for (int i = 0; i < 40; ++i) session->process(scene.sample(k++), {}, std::nullopt, out);
        expected = odometry::EKF::build(scene.parameters);
        syncExpected();
    }
    // Puts the reference filter at the session's present state and covariance. The constructor
    // does this once; from then on a test applies the same operations to both filters, and any
    // difference comes from the session's handling.
    void syncExpected() {
        expected->setState(session->filter().stateRef());
        expected->setCovariance(session->filter().covarianceRef());
    }
    // The tolerance is relative to the size of the whole vector or matrix. Comparing the
    // covariance too catches an update applied with the wrong weight even where the state hardly
    // moves.
    void expectSameFilter(const char *what) const {
        EXPECT_TRUE(session->filter().stateRef().isApprox(expected->stateRef(), 1e-12))
            << what << ": " << (session->filter().stateRef() - expected->stateRef()).transpose();
        EXPECT_TRUE(session->filter().covarianceRef().isApprox(expected->covarianceRef(), 1e-12)) << what;
    }
    double trailTime(int i) const { return session->filter().poseTime(i); }
};

TEST(AuxiliaryUpdates, PoseResetAndUpdateApplyAtTheSameTrailPoseAndClearTheHistoryOnce) {
    Fixture f;
    // Trail pose 1 is read and changed below, so the trail has to reach that far.
    ASSERT_GE(f.session->filter().camPoseCount(), 2);
    odometry::ExternalPoseState::Result r;
    // One millisecond off the pose's own time, so the session has to find the matching trail pose
    // instead of relying on equal times. Frames are 50 ms apart, so pose 1 is clearly the nearest.
    r.time = f.trailTime(1) + 0.001;
    r.setPosition = true;
    r.position = Eigen::Vector3d(4, 5, 6);
    r.positionUpdate = true;
    r.updatePosition = Eigen::Vector3d(4.1, 5, 6);
    r.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    // Carries a reset and an update in one result; the trail history must be cleared once for the
    // two together.
    f.session->applyExternalPoseStateResult(r);
    EXPECT_EQ(f.quality->clears, 1);

    // The result sets a position but no orientation, so the overwrite keeps the orientation pose 1
    // already has. It comes before the update: in the other order the reset would wipe out the
    // correction.
    odometry::overwritePose(*f.expected, r.position, f.expected->poseOrientation(1), 1);
    f.expected->positionUpdate(r.updatePosition, r.positionCovariance, 1);
    f.expectSameFilter("reset, then update, both at trail pose 1");
    // The update pulls x from the reset value 4.0 towards 4.1 but, with a variance of 0.01, not
    // all the way. This shows that both steps took effect.
    EXPECT_GT(f.session->filter().posePosition(1).x(), 4.0);
    EXPECT_LT(f.session->filter().posePosition(1).x(), 4.1);
}

TEST(AuxiliaryUpdates, ASpeedWithoutUncertaintyUsesTheModelAlone) {
    Fixture f;
    odometry::SpeedSample s;
    s.time = 10.0;
    s.speed = 0.2;
    // Zero means that the sample gives no uncertainty of its own, leaving the parameter's variance
    // as the whole noise.
    s.standardDeviation = 0.0;
    f.session->speedUpdate(s);
    // A variance, the square of the parameter, because that is what updateSpeed is given.
    const double base = f.scene.parameters.core.speedUpdateStd * f.scene.parameters.core.speedUpdateStd;
    f.expected->updateSpeed(0.2, base);
    f.expectSameFilter("speed");
}

TEST(AuxiliaryUpdates, AVelocityQuarterOfASecondAfterThePreviousWeighsFourTimesLess) {
    Fixture f;
    const double std = f.scene.parameters.core.velocityUpdateStd;
    // Variance that scales the sample's covariance; with the identity used here it is the noise on
    // each axis.
    const double base = std * std;
    odometry::VelocitySample v;
    v.velocity = Eigen::Vector3d(0.01, 0, 0);
    v.covariance = Eigen::Matrix3d::Identity();
    v.time = 10.0;
    // No earlier velocity exists, so the plain base applies.
    f.session->velocityUpdate(v);
    f.expected->velocityUpdate(v.velocity, base * v.covariance);
    f.expectSameFilter("first velocity: the base");
    v.time = 10.25;
    f.session->velocityUpdate(v);
    // The gap of 0.25 s gives a factor of 1 / 0.25 = 4 on the noise. The reference filter replays
    // the first update as well, so the second starts from equal states.
    f.expected->velocityUpdate(v.velocity, 4.0 * base * v.covariance);
    f.expectSameFilter("0.25 s later: four times the base");
}

TEST(AuxiliaryUpdates, EveryAppliedUpdateIsPublishedWithItsKindAndTime) {
    // Declared before the fixture, so it is still there while the session that publishes to it is
    // destroyed.
    UpdateLog log;
    odometry::DebugAPI debug;
    debug.publisher = &log;
    Fixture f(&debug);
    // Each frame sample, and the frame step's start with the state it reads.
    std::vector<double> frameTimes;
    for (const auto &[kind, time] : log.updates) {
        EXPECT_EQ(kind, Update::FRAME_SAMPLE);
        frameTimes.push_back(time);
    }
    EXPECT_EQ(frameTimes.size(), 8u); // 40 IMU samples, a frame set every 5th
    // Frame steps begin once the filter is initialised, each at its sample.
    ASSERT_FALSE(log.frameSteps.empty());
    // Also protects the comparison below, which walks frameTimes for as many entries as frameSteps
    // has.
    ASSERT_LE(log.frameSteps.size(), frameTimes.size());
    // Compared from the back: the steps must match the last frame samples, while the first samples
    // may have no step because the filter was not yet initialised.
    EXPECT_TRUE(std::equal(log.frameSteps.rbegin(), log.frameSteps.rend(), frameTimes.rbegin()));
    log.updates.clear();
    log.frameSteps.clear();
    // One frame set in the next five samples: one frame sample, one step.
    for (int i = 0; i < 5; ++i) f.session->process(f.scene.sample(f.k++), {}, std::nullopt, f.out);
    // Checked first because element 0 is read in the next line.
    ASSERT_EQ(log.frameSteps.size(), 1u);
    EXPECT_EQ(log.updates, (std::vector<std::pair<Update, double>>{{Update::FRAME_SAMPLE, log.frameSteps[0]}}));
    log.updates.clear();

    odometry::ExternalPoseState::Result r;
    r.time = f.trailTime(1);
    r.positionUpdate = true;
    r.updatePosition = f.session->filter().posePosition(1);
    r.positionCovariance = Eigen::Matrix3d::Identity();
    r.altitudeUpdate = true;
    r.altitude = static_cast<float>(r.updatePosition.z());
    r.altitudeStd = 1.0;
    // One result with two updates, published as two entries with the same time, the position
    // before the altitude.
    f.session->applyExternalPoseStateResult(r);
    odometry::SpeedSample speed;
    speed.time = 20.0;
    f.session->speedUpdate(speed);
    odometry::VelocitySample velocity;
    velocity.time = 21.0;
    velocity.covariance = Eigen::Matrix3d::Identity();
    f.session->velocityUpdate(velocity);
    odometry::AltitudeSample far;
    far.time = f.trailTime(-1) + 1.5; // dropped, so not published
    f.session->processCalibratedAltitudeSample(far, std::nullopt);
    odometry::AltitudeSample near;
    near.time = f.trailTime(1);
    f.session->processCalibratedAltitudeSample(near, std::nullopt);
    // The list follows the order of the calls above and has one altitude entry from the pair of
    // samples, the near one.
    const std::vector<std::pair<Update, double>> expected = {{Update::EXTERNAL_POSITION, r.time},
                                                             {Update::ALTITUDE, r.time},
                                                             {Update::SPEED, 20.0},
                                                             {Update::VELOCITY, 21.0},
                                                             {Update::ALTITUDE, near.time}};
    EXPECT_EQ(log.updates, expected);
}

TEST(AuxiliaryUpdates, AVisualisedFrameSetGetsItsFrameImagesOnlyForADebugPublisher) {
    for (const bool connected : {true, false}) {
        UpdateLog log;
        odometry::DebugAPI debug;
        debug.publisher = &log;
        // The fixture without a debug API runs the same steps, so the connection is the one thing
        // that differs.
        Fixture f(connected ? &debug : nullptr);
        // Advances to the next sample that carries a frame set. After 40 samples this is already
        // the case, so the loop matters only if the warm-up length changes.
        while (f.k % test::StillStereoScene::IMU_PER_FRAME != 0) {
            f.session->process(f.scene.sample(f.k++), {}, std::nullopt, f.out);
        }
        odometry::SyncedSample sample = f.scene.sample(f.k++);
        ASSERT_TRUE(sample.frameSet);
        // The session fills this record during the step. The sample shares the frame set with it,
        // so the result can be read here afterwards.
        sample.frameSet->visualization = odometry::FrameVisualization::create();
        f.session->process(sample, {}, std::nullopt, f.out);
        const odometry::FrameVisualization &record = *sample.frameSet->visualization;
        SCOPED_TRACE(connected);
        EXPECT_TRUE(record.trackMapPoints.empty()); // no SLAM
        if (!connected) {
            EXPECT_TRUE(record.vioFrameImages.empty());
            continue;
        }
        ASSERT_EQ(record.vioFrameImages.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            // Rules out empty images first, since two empty ones would pass the equality check
            // below.
            EXPECT_TRUE(record.vioFrameImages[i]);
            EXPECT_EQ(record.vioFrameImages[i], sample.frameSet->vioFrameBitmap(i));
        }
    }
}

TEST(AuxiliaryUpdates, TheMagnetometerIsPublishedAgainstTheDeclination) {
    UpdateLog log;
    odometry::DebugAPI debug;
    debug.publisher = &log;
    const double declination = 30.0; // degrees clockwise from north
    Fixture f(&debug, declination);
    // A field pointing 30° east of north and down, read in the IMU's axes at
    // the trail pose the update applies to.
    const double h = declination * M_PI / 180.0;
    // East, north, up. For 30 degrees this is (0.5, 0.866, -0.8); the horizontal part has length
    // 1, so it can be compared directly with a unit direction.
    const Eigen::Vector3d world(std::sin(h), std::cos(h), -0.8);
    odometry::CalibratedMagnetometerSample m;
    m.time = f.trailTime(1);
    const Eigen::Matrix3d worldToImu =
        util::quaternionToRotationMatrix(util::QuaternionWxyz(f.session->filter().poseOrientation(1)));
    // The reading is the field in IMU axes plus the filter's magnetometer bias, which the session
    // has to subtract again. Orientation and bias are read before the update, because the update
    // may change them.
    m.field = worldToImu * world + f.session->filter().biasBma();
    m.declinationDegrees = declination;
    f.session->magnetometerUpdate(m);
    ASSERT_EQ(log.magnetometer.size(), 1u);
    const Eigen::Vector2d eastNorth(std::sin(h), std::cos(h));
    // The measured direction has been rotated into the IMU and back, hence the looser bound; the
    // expected one follows from the declination alone.
    EXPECT_LT((log.magnetometer[0].first - eastNorth).norm(), 1e-9) << log.magnetometer[0].first.transpose();
    EXPECT_LT((log.magnetometer[0].second - eastNorth).norm(), 1e-12) << log.magnetometer[0].second.transpose();
    ASSERT_FALSE(log.updates.empty());
    // The last entry is checked because the warm-up frame samples are still in the log.
    EXPECT_EQ(log.updates.back(), std::make_pair(Update::MAGNETOMETER, m.time));
}

TEST(AuxiliaryUpdates, AnAltitudeFarFromEveryTrailPoseIsDropped) {
    Fixture f;
    odometry::AltitudeSample a;
    a.altitude = 3.0f;
    // Far beyond the trail, so no pose matches. The reference filter is left alone here, and
    // equality means that the sample changed nothing.
    a.time = f.trailTime(-1) + 1.5;
    f.session->processCalibratedAltitudeSample(a, std::nullopt);
    f.expectSameFilter("1.5 s away: nothing");
    a.time = f.trailTime(1);
    f.session->processCalibratedAltitudeSample(a, std::nullopt);
    // The variance is a tenth of the squared parameter.
    const double base =
        0.1 * f.scene.parameters.core.barometerAltitudeStd * f.scene.parameters.core.barometerAltitudeStd;
    // altitudeUpdate is given a standard deviation, hence the root, unlike updateSpeed and
    // velocityUpdate, which are given variances.
    f.expected->altitudeUpdate(3.0f, std::sqrt(base), 1);
    f.expectSameFilter("at trail pose 1");
}

} // namespace
