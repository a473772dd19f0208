// The sliding-window key-frame creator on known IMU motion: where key frames
// begin, how the first one is placed, and the link and state the
// pre-integration gives the later ones.

#include "../imu/imu_motion.h"
#include "aft/window/window_key_frame_creator.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Sample = aft::KeyFrameCreator::Sample;

// One creator and one map stand in for a session: samples go in through add(), which commits a key
// frame as soon as one begins. Tests of completeKeyFrame() call creator->addSample() themselves,
// since they need the key frame still pending. The creator is built from the parameters in the
// constructor body, so a test that changes them afterwards builds the creator again.
struct CreatorRig {
    explicit CreatorRig(bool visualOnly = false) {
        parameters.core.gravity = imu_motion::GRAVITY;
        parameters.slam.slamWithoutImu = visualOnly;
        creator = aft::KeyFrameCreator::build(nextMapPointId, parameters, true, nullptr);
    }

    // The true reading of the circle motion at time t.
    Sample motionSample(double t, bool hasFrame) const {
        const std::array<float, 6> reading = motion.reading(t);
        Sample sample;
        sample.time = t;
        sample.hasFrame = hasFrame;
        sample.gyroscope = Eigen::Vector3f(reading[0], reading[1], reading[2]);
        sample.accelerometer = Eigen::Vector3f(reading[3], reading[4], reading[5]);
        return sample;
    }

    // Returns whether the sample began a key frame. The commit follows at once, so after this call
    // newKeyFrame() is null and the key frame is reached by its id, counted from 1.
    bool add(const Sample &sample) {
        const bool begun = creator->addSample(*map, sample);
        if (begun) map->commitNewKeyFrame();
        return begun;
    }

    // The first key frame at t0, then set to the true state there, as the
    // session's optimisation would leave it.
    void firstKeyFrameAtTruth(double t0) {
        // An ASSERT in a helper returns from the helper and not from the calling test, which then
        // runs on with the failure recorded.
        ASSERT_TRUE(add(motionSample(t0, true)));
        const imu_motion::TrueState truth = motion.at(t0);
        // A new first key frame has zero velocity, while the device on the circle is moving.
        // Without the true pose and velocity written here, predictions of key frame 2 would start
        // from rest and miss the true motion.
        slam::KeyFrame &first = map->keyFrame(1, false);
        first.pose = imu_motion::poseOf(truth);
        map->speedAndBias(1).velocity = truth.velocity;
    }

    odometry::Parameters parameters;
    unsigned nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<aft::KeyFrameCreator> creator;
    imu_motion::CircleMotion motion;
};

// Angle in radians. A quaternion and its negative are the same rotation and give 0 here, so
// callers need not care about the sign that a computation ends up with.
double angleBetween(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) { return a.angularDistance(b); }

TEST(KeyFrameCreator, FirstKeyFrameTakesTiltFromTheAccelerometerAndHeadingFromTheReference) {
    // True body-to-world orientations of a device at rest: the accelerometer
    // reads gravity in body coordinates, the reference gives the heading.
    const struct {
        // Radians. The cases run from level through heading alone to strong tilts (pitch 1.2) and
        // a heading near half a turn (3.0), where a mistake in sign or wrapping would show.
        double yaw, pitch, roll;
    } cases[] = {{0.0, 0.0, 0.0}, {1.2, 0.0, 0.0}, {-2.5, 0.3, -0.2}, {0.7, -0.6, 0.9}, {3.0, 1.2, 0.1}};
    for (const auto &c : cases) {
        CreatorRig rig;
        // Heading is the leftmost factor and so turns about the world's vertical. That lets it be
        // taken from the reference while pitch and roll come from the accelerometer.
        const Eigen::Quaterniond truth = Eigen::AngleAxisd(c.yaw, Eigen::Vector3d::UnitZ()) *
                                         Eigen::AngleAxisd(c.pitch, Eigen::Vector3d::UnitY()) *
                                         Eigen::AngleAxisd(c.roll, Eigen::Vector3d::UnitX());
        Sample sample;
        sample.time = 4.0;
        sample.hasFrame = true;
        // The conjugate takes the world's upward vector into the body. For the second case,
        // heading 1.2 alone, the result is still (0, 0, g): the reading says nothing about
        // heading, which has to come from the reference.
        sample.accelerometer = (truth.conjugate() * Eigen::Vector3d(0, 0, imu_motion::GRAVITY)).cast<float>();
        sample.referencePosition = Eigen::Vector3d(1.0, -2.0, 0.5);
        sample.referenceOrientation = truth.cast<float>();
        ASSERT_TRUE(rig.add(sample));

        const slam::KeyFrame &first = rig.map->keyFrame(1, false);
        EXPECT_LT(angleBetween(first.pose.rotation(), truth), 1e-5) << c.yaw << " " << c.pitch << " " << c.roll;
        EXPECT_TRUE(first.pose.translation().isApprox(sample.referencePosition));
        // Exact equality on purpose: both poses of a first key frame start as the same numbers,
        // not as two separate computations that merely agree closely.
        EXPECT_TRUE(first.odometryPose.translation() == first.pose.translation());
        EXPECT_TRUE(first.odometryPose.rotation().coeffs() == first.pose.rotation().coeffs());
        EXPECT_EQ(first.previous, nullptr);
        EXPECT_DOUBLE_EQ(first.time, 4.0);
        // The number stays -1 because add() does not complete the key frame; completeKeyFrame() is
        // what fills it in from the frame.
        EXPECT_EQ(first.frameNumber, -1);
        const slam::SpeedAndBias &block = rig.map->speedAndBias(1);
        EXPECT_TRUE(block.velocity.isZero() && block.gyroscopeBias.isZero() && block.accelerometerBias.isZero());
        // The first key frame has no predecessor to be tied to, so it carries a prior of its own
        // and there is no odometry link. Later key frames are the other way round: a link and no
        // such prior.
        ASSERT_EQ(rig.map->keyFramePriors(1).size(), 1u);
        EXPECT_EQ(rig.map->keyFramePriors(1)[0].kind, 4);
        EXPECT_TRUE(rig.map->odometryLinks().empty());
    }
}

TEST(KeyFrameCreator, TiltIgnoresAReferenceThatIsTiltedItself) {
    // The reference's roll and pitch do not count: only its heading.
    CreatorRig rig;
    Sample sample;
    sample.hasFrame = true;
    sample.time = 1.0;
    sample.accelerometer = Eigen::Vector3f(0, 0, imu_motion::GRAVITY);
    // A turn of 0.8 rad about x has no heading in it, and the accelerometer reports level, so the
    // expected rotation is the identity. If the reference's roll leaked through, the error would
    // be near 0.8 instead of below 1e-6.
    sample.referenceOrientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.8f, Eigen::Vector3f::UnitX()));
    ASSERT_TRUE(rig.add(sample));
    EXPECT_LT(angleBetween(rig.map->keyFrame(1, false).pose.rotation(), Eigen::Quaterniond::Identity()), 1e-6);
}

TEST(KeyFrameCreator, AZeroAccelerometerReadingGivesAnUntiltedFirstKeyFrame) {
    CreatorRig rig;
    Sample sample;
    sample.hasFrame = true;
    sample.time = 1.0;
    // The accelerometer is left at its default here. A zero vector has no direction, and
    // normalising it blindly would put NaN into the pose, hence the check for finite coefficients
    // before the angle. What remains is the reference's heading of 0.5 rad.
    sample.referenceOrientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ()));
    ASSERT_TRUE(rig.add(sample));
    const Eigen::Quaterniond pose = rig.map->keyFrame(1, false).pose.rotation();
    EXPECT_TRUE(pose.coeffs().allFinite());
    EXPECT_LT(angleBetween(pose, sample.referenceOrientation.cast<double>()), 1e-6);
}

TEST(KeyFrameCreator, ASecondFrameAtTheSameTimeBeginsNoKeyFrame) {
    CreatorRig rig;
    ASSERT_TRUE(rig.add(rig.motionSample(1.0, true)));
    // No time has passed since key frame 1, so there is nothing to integrate between the two. The
    // refused sample must also leave nothing pending in the map, which the null newKeyFrame()
    // confirms.
    EXPECT_FALSE(rig.add(rig.motionSample(1.0, true)));
    EXPECT_EQ(rig.map->keyFrameCount(), 1u);
    EXPECT_EQ(rig.map->newKeyFrame(), nullptr);
}

TEST(KeyFrameCreator, NoKeyFrameUntilThePreIntegrationHasData) {
    // Every sample carries a frame; the first after key frame 1 to begin one
    // is the first at which a pre-integrator fed the same samples has data.
    CreatorRig rig;
    // Steps of half a millisecond are short enough for the pre-integrator to need more than one of
    // them before it has data. The loop allows 400 steps, which is 0.2 s of motion.
    const double t0 = 1.0, dt = 0.0005;
    rig.firstKeyFrameAtTruth(t0);
    EXPECT_FALSE(rig.add(rig.motionSample(t0, true)));
    std::unique_ptr<aft::ImuPreIntegrator> reference =
        aft::ImuPreIntegrator::build(solver::NoiseParameters(rig.parameters));
    // Nine numbers, the velocity in the first three. The reference pre-integrator starts from the
    // same pose, block and last reading as key frame 1, so that the two can be compared step by
    // step.
    const std::array<double, 9> block = imu_motion::speedBiasOf(rig.motion.at(t0));
    reference->reset(imu_motion::poseOf(rig.motion.at(t0)), block.data());
    reference->setLastReading(rig.motion.reading(t0));
    int firstWithData = -1, firstKeyFrame = -1;
    for (int k = 1; k <= 400 && firstKeyFrame < 0; ++k) {
        // The reference takes step k before the creator does, so both have seen the same k samples
        // when their answers are noted. The loop ends at the first key frame, or at 400 with
        // firstKeyFrame still -1, which fails the comparison below.
        reference->integrate(float(dt), rig.motion.reading(t0 + k * dt));
        if (firstWithData < 0 && reference->hasData()) firstWithData = k;
        if (rig.add(rig.motionSample(t0 + k * dt, true))) firstKeyFrame = k;
    }
    // Guards the test itself: had the very first step been enough, equality of the two counts
    // would say nothing about waiting for data.
    EXPECT_GT(firstWithData, 1);
    EXPECT_EQ(firstKeyFrame, firstWithData);
    EXPECT_EQ(rig.map->keyFrameCount(), 2u);
}

TEST(KeyFrameCreator, SamplesBeforeTheFirstFrameAreNotKeyFrames) {
    CreatorRig rig;
    // Five samples from 0 to 0.4 s carry no frame, and without a frame none begins a key frame.
    // The one at 0.5 s does, and it is the map's first.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(rig.add(rig.motionSample(0.1 * i, false)));
    EXPECT_TRUE(rig.add(rig.motionSample(0.5, true)));
    EXPECT_EQ(rig.map->keyFrameCount(), 1u);
}

TEST(KeyFrameCreator, LaterKeyFramesFollowTheMotionThroughTheRecoveredImuFactor) {
    CreatorRig rig;
    const double t0 = 0.4, dt = 0.001;
    const int steps = 100;
    rig.firstKeyFrameAtTruth(t0);
    // Samples 1 to 99 carry no frame and are integrated without beginning a key frame. The
    // hundredth, at 0.5 s, has the frame and closes the interval of 0.1 s.
    for (int k = 1; k < steps; ++k) ASSERT_FALSE(rig.add(rig.motionSample(t0 + k * dt, false)));
    const double t1 = t0 + steps * dt;
    ASSERT_TRUE(rig.add(rig.motionSample(t1, true)));

    // The same samples through a pre-integrator of its own.
    std::unique_ptr<aft::ImuPreIntegrator> reference =
        aft::ImuPreIntegrator::build(solver::NoiseParameters(rig.parameters));
    const imu_motion::TrueState start = rig.motion.at(t0);
    const std::array<double, 9> startBlock = imu_motion::speedBiasOf(start);
    reference->reset(imu_motion::poseOf(start), startBlock.data());
    reference->setLastReading(rig.motion.reading(t0));
    // Runs to the hundredth sample inclusive, because the creator integrates the sample that
    // carries the frame before it makes the key frame. Leaving it out would make deltaTime one
    // step short.
    for (int k = 1; k <= steps; ++k) reference->integrate(float(dt), rig.motion.reading(t0 + k * dt));
    util::SE3d expectedPose;
    std::array<double, 9> expectedBlock{};
    reference->currentState(expectedPose, expectedBlock.data());
    solver::NonLinearRecoveredImuFactor expectedFactor;
    reference->writeRecoveredImuFactor(expectedFactor);

    const slam::KeyFrame &second = rig.map->keyFrame(2, false);
    // The link back is a pointer to the key frame held by the map, so the address is compared and
    // not a copy's contents.
    ASSERT_EQ(second.previous, rig.map->findKeyFrame(1, false));
    EXPECT_TRUE(second.pose.translation().isApprox(expectedPose.translation(), 1e-9));
    EXPECT_LT(angleBetween(second.pose.rotation(), expectedPose.rotation()), 1e-9);
    // Only the first three of the nine numbers are read here: the velocity.
    EXPECT_TRUE(rig.map->speedAndBias(2).velocity.isApprox(Eigen::Map<Eigen::Vector3d>(expectedBlock.data()), 1e-9));
    EXPECT_TRUE(second.odometryPose.translation() == second.pose.translation());
    EXPECT_TRUE(rig.map->keyFramePriors(2).empty());

    // Links are looked up by the older id first, then the newer. The factor's members are compared
    // exactly, which works because both integrators were fed the same readings in the same steps
    // from the same start.
    const slam::OdometryLink &link = rig.map->odometryLink(1, 2);
    EXPECT_EQ(link.kind, slam::OdometryLink::RECOVERED_IMU_FACTOR);
    EXPECT_EQ(link.recoveredImuFactor.relativeRotation, expectedFactor.relativeRotation);
    EXPECT_EQ(link.recoveredImuFactor.gravityBasis, expectedFactor.gravityBasis);
    EXPECT_EQ(link.recoveredImuFactor.weightedJacobian, expectedFactor.weightedJacobian);
    EXPECT_EQ(link.recoveredImuFactor.offset, expectedFactor.offset);
    EXPECT_EQ(link.recoveredImuFactor.deltaTime, expectedFactor.deltaTime);

    // And the prediction is the true motion, to the integration's accuracy.
    const imu_motion::TrueState truth = rig.motion.at(t1);
    // These limits are far looser than the 1e-9 above: there two runs of one integration are
    // compared, here a discrete integration is held against the exact motion, with 2 mm, 2 mrad
    // and 2 cm/s allowed over 0.1 s.
    EXPECT_LT((second.pose.translation() - truth.position).norm(), 2e-3);
    EXPECT_LT(angleBetween(second.pose.rotation(), truth.orientation), 2e-3);
    EXPECT_LT((rig.map->speedAndBias(2).velocity - truth.velocity).norm(), 2e-2);
}

TEST(KeyFrameCreator, AKeyFrameHoldsTheStateAtItsFramesCaptureTime) {
    // A frame joins the nearest IMU sample, up to half a sample period from
    // its own time: its key frame is predicted to the frame's time, and the
    // next one from there. Predicted to the sample instead, the key frame sat
    // 3 mrad and 6 mm off on this motion.
    for (const double offset : {-0.0025, 0.0, 0.0025}) {
        CreatorRig rig;
        const double t0 = 0.4, dt = 0.005;
        rig.firstKeyFrameAtTruth(t0);
        for (int k = 1; k <= 20; ++k) {
            Sample sample = rig.motionSample(t0 + k * dt, k == 10 || k == 20);
            // Only the first of the two frames is moved, by at most half of the 5 ms period.
            // Sample 20 leaves frameTime alone, and its key frame is expected at the sample's own
            // time.
            if (k == 10) sample.frameTime = sample.time + offset;
            rig.add(sample);
        }
        ASSERT_EQ(rig.map->keyFrameCount(), 3u);
        // With offset 0.0025 key frame 2 belongs at 0.4 + 0.05 + 0.0025 = 0.4525 s and key frame 3
        // at 0.5 s, so the second interval lasts 47.5 ms and not 50. An offset wrongly dropped or
        // counted twice would show in key frame 3.
        for (const auto &[id, time] : {std::pair{2, t0 + 10 * dt + offset}, std::pair{3, t0 + 20 * dt}}) {
            const imu_motion::TrueState truth = rig.motion.at(time);
            const slam::KeyFrame &keyFrame = rig.map->keyFrame(id, false);
            // The limits lie below the errors quoted above (2 mm against 6, 1 mrad against 3), so
            // a prediction to the sample's time fails them.
            EXPECT_LT((keyFrame.pose.translation() - truth.position).norm(), 2e-3) << offset << " " << id;
            EXPECT_LT(angleBetween(keyFrame.pose.rotation(), truth.orientation), 1e-3) << offset << " " << id;
        }
    }
}

TEST(KeyFrameCreator, ThePreIntegrationRestartsFromTheOptimisedPreviousKeyFrame) {
    // Moving key frame 1 after it was made moves the prediction of key frame 2
    // by the same amount.
    CreatorRig shifted, plain;
    const Eigen::Vector3d shift(0.5, -1.0, 2.0);
    for (CreatorRig *rig : {&shifted, &plain}) {
        rig->firstKeyFrameAtTruth(0.2);
        // Written in place after the key frame was committed, as an optimisation would change it.
        // The creator has to read the pose from the map when it integrates; a copy kept from the
        // time of creation would miss the shift.
        if (rig == &shifted) Eigen::Map<Eigen::Vector3d>(rig->map->keyFrame(1, false).pose.translationData()) += shift;
        for (int k = 1; k <= 20; ++k) rig->add(rig->motionSample(0.2 + 0.005 * k, k == 20));
        ASSERT_EQ(rig->map->keyFrameCount(), 2u);
    }
    // Both rigs integrate the same 20 samples, so the integration error cancels in the difference.
    // What is left is the shift, which is why 1e-9 can be asked for.
    const Eigen::Vector3d moved =
        shifted.map->keyFrame(2, false).pose.translation() - plain.map->keyFrame(2, false).pose.translation();
    EXPECT_TRUE(moved.isApprox(shift, 1e-9)) << moved.transpose();
}

TEST(KeyFrameCreator, VisualOnlyKeyFramesHaveNoImuAndStartAtTheirPredecessor) {
    CreatorRig rig(true);
    Sample first;
    first.time = 1.0;
    first.hasFrame = true;
    first.referencePosition = Eigen::Vector3d(3, 2, 1);
    // The reference is tilted by 0.4 rad while the accelerometer reads level. With IMU the tilt
    // would be levelled out, so keeping it shows that the reading was ignored.
    first.referenceOrientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitX()));
    first.accelerometer = Eigen::Vector3f(0, 0, imu_motion::GRAVITY);
    ASSERT_TRUE(rig.add(first));
    // The initial pose as given: no gravity alignment without IMU.
    const slam::KeyFrame &one = rig.map->keyFrame(1, false);
    EXPECT_LT(angleBetween(one.pose.rotation(), first.referenceOrientation.cast<double>()), 1e-7);
    EXPECT_TRUE(rig.map->keyFramePriors(1).empty());

    // Key frame 1 is moved away from the reference position (3, 2, 1), which the second sample
    // still carries. Finding (7, 8, 9) in key frame 2 therefore proves that it starts from its
    // predecessor and not from the reference.
    Eigen::Map<Eigen::Vector3d>(rig.map->keyFrame(1, false).pose.translationData()) = Eigen::Vector3d(7, 8, 9);
    Sample second = first;
    second.time = 1.0; // no IMU: equal times still give a key frame
    ASSERT_TRUE(rig.add(second));
    const slam::KeyFrame &two = rig.map->keyFrame(2, false);
    EXPECT_EQ(two.pose.translation(), Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(two.odometryPose.translation(), Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(two.previous, &rig.map->keyFrame(1, false));
    // Without IMU there are no velocities or biases to estimate and nothing to pre-integrate, so
    // neither speed blocks nor links may appear even after two key frames.
    EXPECT_EQ(rig.map->speedAndBiasCount(), 0u);
    EXPECT_TRUE(rig.map->odometryLinks().empty());
}

TEST(KeyFrameCreator, AMapPointWithoutTrackHasTrackIdMinusOne) {
    CreatorRig rig;
    // None of these ids belongs to a tracked point, from 0 up to a value far beyond those handed
    // out. The lookup must answer -1 for them and not fail.
    for (int id : {0, 1, 17, 1000000000}) EXPECT_EQ(rig.creator->trackIdOfMapPoint(id), -1);
    EXPECT_FALSE(rig.creator->isDebugMapPoint(1));
}

TEST(KeyFrameCreator, CompletingWithoutAPendingKeyFrameIsAClearError) {
    CreatorRig rig;
    slam::FrameInput frame;
    // No sample was added, so the map has no pending key frame to complete. The error has to be a
    // runtime_error that the caller can catch, not a null pointer followed.
    EXPECT_THROW(rig.creator->completeKeyFrame(*rig.map, frame), std::runtime_error);
}

// A one-camera frame set at time 4 s whose camera sits 5 cm along the IMU's x.
struct OneCameraFrames {
    // The set's time of 4.0 differs from the 3.9 s of the samples used with it, so a test can tell
    // which of the two a key frame took.
    OneCameraFrames() {
        frames.add(test::greyBitmap(32, 24, 100)).camera = test::pinhole(32, 24, 30.0);
        frames.transforms[0] = test::imuToCamera(Eigen::Vector3d(0.05, 0, 0));
        frames.build();
        frames.set.time = 4.0;
        frames.set.number = 12;
    }

    slam::FrameInput input(bool stationary) {
        slam::FrameInput frame;
        // The deleter does nothing because the frame set is a member of this object. The object
        // must therefore outlive every FrameInput it hands out.
        frame.frameSet = std::shared_ptr<tracker::FrameSet>(&frames.set, [](tracker::FrameSet *) {});
        frame.frameNumber = 12;
        frame.stationary = stationary;
        return frame;
    }

    test::SetBuilder frames;
};

TEST(KeyFrameCreator, CompletingTakesFrameNumberTimeAndCamerasFromTheStep) {
    CreatorRig rig;
    OneCameraFrames frames;
    // Goes round add(), which would commit the key frame: completeKeyFrame() works on the pending
    // one.
    ASSERT_TRUE(rig.creator->addSample(*rig.map, rig.motionSample(3.9, true)));
    rig.creator->completeKeyFrame(*rig.map, frames.input(false));
    const slam::KeyFrame &pending = *rig.map->newKeyFrame();
    EXPECT_EQ(pending.frameNumber, 12);
    EXPECT_DOUBLE_EQ(pending.time, 4.0);
    ASSERT_TRUE(rig.map->hasCamera(0));
    EXPECT_FALSE(rig.map->hasCamera(1));
    // The pose maps IMU coordinates to camera coordinates. With the camera at +5 cm on the IMU's x
    // and no rotation, the IMU's origin lies at -0.05 as seen from the camera.
    EXPECT_TRUE(rig.map->camera(0).pose.translation().isApprox(Eigen::Vector3d(-0.05, 0, 0), 1e-12));
    EXPECT_NE(rig.map->camera(0).model, nullptr);
    // Only the first key frame's prior.
    ASSERT_EQ(rig.map->keyFramePriors(pending.id).size(), 1u);
    EXPECT_EQ(rig.map->keyFramePriors(pending.id)[0].kind, 4);
}

TEST(KeyFrameCreator, AStillSceneGetsItsPriorWhenAskedAndWithImu) {
    const struct {
        // The first case meets all three conditions; each of the others breaks exactly one, so a
        // condition left out of the decision fails a case of its own.
        bool stationary, priorOn, visualOnly, expected;
    } cases[] = {
        {true, true, false, true}, {false, true, false, false}, {true, false, false, false}, {true, true, true, false}};
    for (const auto &c : cases) {
        CreatorRig rig(c.visualOnly);
        rig.parameters.core.useVisualStationarity = c.priorOn;
        // The rig's constructor has already built a creator with the old setting, so it is
        // replaced by one built with the changed parameters.
        rig.creator = aft::KeyFrameCreator::build(rig.nextMapPointId, rig.parameters, true, nullptr);
        OneCameraFrames frames;
        ASSERT_TRUE(rig.creator->addSample(*rig.map, rig.motionSample(3.9, true)));
        rig.creator->completeKeyFrame(*rig.map, frames.input(c.stationary));
        int stillScenePriors = 0;
        for (const slam::KeyFramePrior &prior : rig.map->keyFramePriors(rig.map->newKeyFrame()->id)) {
            // Counted by kind, since with IMU the first key frame also carries its own prior and
            // the length of the list would mislead.
            stillScenePriors += prior.kind == slam::KeyFramePrior::VELOCITY;
        }
        EXPECT_EQ(stillScenePriors, c.expected ? 1 : 0) << c.stationary << c.priorOn << c.visualOnly;
    }
}

// The frame set's key points are detected (into the key frame's per-camera
// store) for map points on the 1st, 9th and 17th completed key frame with the
// period 8; every key frame's feature store starts empty, whatever an earlier
// store of its id held.
TEST(KeyFrameCreator, KeyPointMapPointsComeEveryPeriodthKeyFrameIntoAFreshFeatureStore) {
    CreatorRig rig;
    // Counting completed key frames from 1, the period gives 1, 1 + 8 = 9 and 17. The next would
    // be 25, past the 20 made here.
    rig.parameters.slam.slamExchangeInterval = 8;
    rig.parameters.slam.descriptorFeatureCount = 50;
    rig.creator = aft::KeyFrameCreator::build(rig.nextMapPointId, rig.parameters, true, nullptr);
    OneCameraFrames frames;
    std::vector<int> detectedIn;
    for (int k = 1; k <= 20; ++k) {
        const double t = 0.2 + 0.01 * k;
        // The sample without a frame, 5 ms ahead of the one with it, gives the pre-integration
        // data to work with, so that every round does begin a key frame.
        ASSERT_FALSE(rig.creator->addSample(*rig.map, rig.motionSample(t - 0.005, false)));
        ASSERT_TRUE(rig.creator->addSample(*rig.map, rig.motionSample(t, true)));
        const int id = rig.map->newKeyFrame()->id;
        // Plants a store under the pending key frame's id, with an entry for camera 0 and one
        // link. If completion kept it, the link would survive and camera 0 would seem detected in
        // all 20 rounds, not in three.
        slam::FrameKeyPoints &stale = rig.map->addFrameKeyPoints(id);
        stale.forCamera(0);
        stale.useLinks().push_back({0, 0, 99});
        rig.creator->completeKeyFrame(*rig.map, frames.input(false));
        ASSERT_TRUE(rig.map->hasFrameKeyPoints(id));
        const slam::FrameKeyPoints &store = rig.map->frameKeyPoints(id);
        EXPECT_TRUE(store.links().empty()) << k;
        if (store.perCamera.contains(0)) detectedIn.push_back(k);
        rig.map->commitNewKeyFrame();
    }
    EXPECT_EQ(detectedIn, (std::vector<int>{1, 9, 17}));
}

TEST(KeyFrameCreator, CamerasAlreadyInTheMapAreKept) {
    CreatorRig rig;
    OneCameraFrames frames;
    slam::Camera &existing = rig.map->addCamera(0);
    // The pose (1, 2, 3) is nothing like the frame set's own (-0.05, 0, 0), so an overwrite would
    // be plain to see. A camera's pose in the map may have been refined since it was added, and
    // completing a key frame must not undo that.
    existing.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());
    ASSERT_TRUE(rig.creator->addSample(*rig.map, rig.motionSample(3.9, true)));
    rig.creator->completeKeyFrame(*rig.map, frames.input(false));
    EXPECT_EQ(rig.map->camera(0).pose.translation(), Eigen::Vector3d(1, 2, 3));
}

} // namespace
