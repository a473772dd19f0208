/*
 * Feeds made-up accelerometer, pose, velocity, heading and magnetometer samples to VioInit and
 * checks at which frame sample an initial state appears, which result is reported and what the
 * state holds. Most tests set parameters in a rig, build the initialiser from them, add aiding
 * samples and then run IMU data through process, so parameter changes belong before build and
 * aiding samples after it. The rig's clock and state carry over from one run to the next. The
 * state's orientation turns world vectors into device vectors, which decides where a check uses
 * the rotation matrix and where its transpose. The last test drives the accelerometer smoother
 * directly.
 */
#include "odometry/init/accelerometer_smoother.h"
#include "odometry/init/vio_init.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"
#include "util/base/numeric_helpers.h"
#include "util/math/quaternion.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace {

using odometry::VioInit;
using State = VioInit::InitialState;

// The frame set is default constructed: its presence marks a frame sample, and nothing here fills
// it with frames.
odometry::SyncedSample imuSample(double time, const Eigen::Vector3d &acceleration, bool withFrame = false) {
    odometry::SyncedSample sample;
    sample.imu.time = time;
    sample.imu.accelerometer = acceleration;
    if (withFrame) sample.frameSet = std::make_shared<tracker::FrameSet>();
    return sample;
}

// One initialiser with its own clock. After a run, time still equals the timestamp of the last
// sample, so a following run repeats that timestamp unless the caller first adds 0.01.
struct VioInitRig {
    odometry::Parameters parameters;
    // Null until build is called; run and the add calls dereference it.
    std::unique_ptr<VioInit> init;
    std::optional<State> state;
    double time = 0.0;

    // The two null pointers stand for no given initial position and orientation, and the last
    // argument leaves global alignment off. The test of a given initial pose calls VioInit::build
    // itself to change these.
    void build() { init = VioInit::build(parameters, nullptr, nullptr, true, false); }

    // IMU samples every 10 ms from the current time, with a frame set on the
    // last one; the result of that last attempt.
    VioInit::Result run(double seconds, const Eigen::Vector3d &acceleration = Eigen::Vector3d(0, 0, 9.81)) {
        VioInit::Result result = VioInit::NOT_INITIALIZED;
        // Rounding matters because a quotient such as 0.29 / 0.01 can land just below the whole
        // number, and a plain cast would lose a sample. A count of 4 for 0.04 s gives five
        // samples, at 0 to 0.04; zero seconds gives a single frame sample.
        const int count = static_cast<int>(std::lround(seconds / 0.01));
        for (int k = 0; k <= count; ++k) {
            result = init->process(imuSample(time, acceleration, k == count), state);
            if (k < count) {
                EXPECT_EQ(result, VioInit::NOT_INITIALIZED) << "only frame samples initialise";
                time += 0.01;
            }
        }
        return result;
    }
};

// The device's vertical axis in world coordinates and its forward heading.
Eigen::Vector3d worldOf(const Eigen::Vector4d &q, const Eigen::Vector3d &deviceVector) {
    // The quaternion takes world to device, so the transpose, which is the inverse of a rotation,
    // brings a device vector back to the world.
    return util::quaternionToRotationMatrix(q).transpose() * deviceVector;
}
// World x is east and y is north. atan2 counts counterclockwise from east while a compass counts
// clockwise from north: (0, 1) gives 90 - 90 = 0 and (1, 0) gives 90 - 0 = 90. Results are not
// wrapped, so south-west comes out as 225.
double compassHeadingOf(const Eigen::Vector3d &world) { return 90.0 - std::atan2(world.y(), world.x()) * 180.0 / M_PI; }

TEST(VioInit, GravityAloneAfterTheMinimumSpanOfAccelerometerData) {
    VioInitRig rig;
    rig.build();
    EXPECT_EQ(rig.run(0.04), VioInit::NOT_INITIALIZED) << "0.04 s of data";
    EXPECT_FALSE(rig.init->isInitialized());
    // The first run stopped at 0.04, so this step makes the single sample of the next run land at
    // 0.05, where the span is just long enough.
    rig.time += 0.01;
    EXPECT_EQ(rig.run(0.0), VioInit::LOCAL) << "0.05 s after the first sample";
    ASSERT_TRUE(rig.state);
    EXPECT_TRUE(rig.init->isInitialized());
    EXPECT_EQ(rig.state->position, Eigen::Vector3d::Zero());
    // Gravity along device z means a level device, and with no heading source the turn about the
    // vertical stays zero, which leaves the identity.
    EXPECT_TRUE(rig.state->orientation.isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-15));
    EXPECT_FALSE(rig.state->hasVelocity);
    EXPECT_EQ(rig.state->velocityStd, -1.0);
    EXPECT_FALSE(rig.state->headingKnown);
}

TEST(VioInit, OrientationTurnsTheWorldVerticalIntoTheMeasuredGravityDirection) {
    // Besides upright and sideways readings, the list has one exactly upside down, where the cross
    // product with the vertical is zero and gives no rotation axis, and one close to it.
    const Eigen::Vector3d accelerations[] = {{0, 0, 9.81},    {9.81, 0, 0},  {0, -9.81, 0},
                                             {1.0, 2.0, 9.0}, {0, 0, -9.81}, {0.3, -0.1, -9.7}};
    for (const Eigen::Vector3d &a : accelerations) {
        VioInitRig rig;
        rig.build();
        ASSERT_EQ(rig.run(0.1, a), VioInit::LOCAL);
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(rig.state->orientation);
        // The product is the world's up direction seen from the device. It has to match the
        // reading at rest, which points up, and says nothing about heading, which gravity cannot
        // fix.
        EXPECT_TRUE((R * Eigen::Vector3d::UnitZ()).isApprox(a.normalized(), 1e-12)) << a.transpose();
        EXPECT_NEAR(rig.state->orientation.norm(), 1.0, 1e-12);
    }
}

TEST(VioInit, FixedAccelerationOnlyWithThreeValues) {
    struct Case {
        std::vector<double> values;
        bool used;
    };
    // The rig measures gravity along z, so a fixed value along x shows which source won: up
    // becomes x when the list is used and stays z when its length is wrong.
    const Case cases[] = {{{9.81, 0, 0}, true}, {{1.0}, false}, {{1.0, 2.0}, false}, {{1, 2, 3, 4}, false}};
    for (const Case &c : cases) {
        VioInitRig rig;
        rig.parameters.core.initPoseAcceleration = c.values;
        rig.build();
        // Capturing begins after build, so the expected warning has to be printed while samples
        // are processed.
        testing::internal::CaptureStderr();
        ASSERT_EQ(rig.run(0.1), VioInit::LOCAL);
        const std::string printed = testing::internal::GetCapturedStderr();
        const Eigen::Vector3d up = util::quaternionToRotationMatrix(rig.state->orientation) * Eigen::Vector3d::UnitZ();
        EXPECT_TRUE(up.isApprox(c.used ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitZ(), 1e-12))
            << c.values.size();
        EXPECT_EQ(printed.find("Orvanta WARN: VIO init: -initPoseAcceleration=[9.81, 0.00, 0.00]") != std::string::npos,
                  c.used);
    }
}

TEST(VioInit, ZeroAccelerationGivesNoGravityDirectionAndKeepsWaiting) {
    VioInitRig rig;
    // Three zeros still count as a given value, so they replace the measured 9.81 instead of
    // falling back to it. A zero vector has no direction, and even 0.2 s of data, well over the
    // 0.05 s needed otherwise, brings no state.
    rig.parameters.core.initPoseAcceleration = {0, 0, 0};
    rig.build();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.run(0.2), VioInit::NOT_INITIALIZED);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig.state);
}

slam::PoseSample orientedPose(double time) {
    slam::PoseSample pose;
    pose.time = time;
    pose.position = Eigen::Vector3d(1, 2, 3);
    // Eigen stores quaternion coefficients as x, y, z, w, whereas the state's vectors are w first,
    // so the order has to be changed here.
    pose.orientation = util::quaternionToScalarFirst(
        Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized())));
    pose.kind = slam::PoseSample::EXTERNAL;
    return pose;
}

TEST(VioInit, OrientedPoseSampleInitialisesAtTheNextFrameWithoutWaiting) {
    for (const bool withVelocity : {false, true}) {
        VioInitRig rig;
        rig.build();
        // The pose alone supplies position, tilt and heading, so one frame sample is enough and
        // the 0.05 s of accelerometer data is not needed.
        rig.init->addPoseSample(orientedPose(0.0));
        if (withVelocity) rig.init->addVelocitySample(odometry::VelocitySample{0.0, Eigen::Vector3d(0.5, 0, 0)});
        // The very first sample, with a frame set.
        EXPECT_EQ(rig.init->process(imuSample(0.0, Eigen::Vector3d(0, 0, 9.81), true), rig.state),
                  withVelocity ? VioInit::GLOBAL_POSE_AND_VELOCITY : VioInit::GLOBAL_POSE);
        ASSERT_TRUE(rig.state);
        EXPECT_EQ(rig.state->position, Eigen::Vector3d(1, 2, 3));
        // Conjugation only flips signs, which allows an exact comparison. The pose is tilted while
        // the accelerometer reads level, so equality also shows that the measured gravity does not
        // correct a given orientation.
        EXPECT_EQ(rig.state->orientation, util::quaternionConjugate(orientedPose(0.0).orientation));
        EXPECT_TRUE(rig.state->headingKnown);
        EXPECT_EQ(rig.state->hasVelocity, withVelocity);
        if (withVelocity) {
            EXPECT_EQ(rig.state->velocity, Eigen::Vector3d(0.5, 0, 0));
        }
    }
}

TEST(VioInit, VelocityCarriedByTheSyncedSampleIsUsed) {
    for (const bool useVelocity : {true, false}) {
        VioInitRig rig;
        rig.parameters.core.useVelocity = useVelocity;
        rig.build();
        rig.init->addPoseSample(orientedPose(0.0));
        // This velocity arrives inside the IMU sample rather than through addVelocitySample, and
        // useVelocity decides whether it counts. The pose is the same in both rounds, so only the
        // result type changes.
        odometry::SyncedSample sample = imuSample(0.0, Eigen::Vector3d(0, 0, 9.81), true);
        sample.velocity = odometry::VelocitySample{0.0, Eigen::Vector3d(0, 2, 0)};
        EXPECT_EQ(rig.init->process(sample, rig.state),
                  useVelocity ? VioInit::GLOBAL_POSE_AND_VELOCITY : VioInit::GLOBAL_POSE);
    }
}

TEST(VioInit, OrientedPosesAreIgnoredWhenTheirOrientationIsNotUsed) {
    VioInitRig rig;
    rig.parameters.core.useExternalPoseOrientation = false;
    rig.build();
    rig.init->addPoseSample(orientedPose(0.0));
    EXPECT_EQ(rig.init->process(imuSample(0.0, Eigen::Vector3d(0, 0, 9.81), true), rig.state),
              VioInit::NOT_INITIALIZED);
    // The direct process call did not advance rig.time, so this run begins at 0 again and repeats
    // that timestamp.
    EXPECT_EQ(rig.run(0.1), VioInit::LOCAL) << "gravity alone; no pose stored";
    EXPECT_EQ(rig.state->position, Eigen::Vector3d::Zero());
}

TEST(VioInit, GlobalPoseModeWaitsForAPositionAndAHeading) {
    slam::PoseSample gnss;
    // No orientation is set, so this sample offers a position only and the heading has to come
    // from elsewhere.
    gnss.position = Eigen::Vector3d(10, 20, 30);
    {
        VioInitRig rig;
        rig.parameters.core.vioInitWaitForPose = true;
        rig.build();
        // 0.2 s would be plenty for a LOCAL result from gravity; the wait-for-pose setting is what
        // holds it back.
        EXPECT_EQ(rig.run(0.2), VioInit::NOT_INITIALIZED) << "no position";
        rig.init->addPoseSample(gnss);
        EXPECT_EQ(rig.run(0.1), VioInit::NOT_INITIALIZED) << "no heading source";
    }
    {
        VioInitRig rig;
        rig.parameters.core.vioInitWaitForPose = true;
        rig.parameters.core.initialHeadingDegrees = 30.0f;
        rig.build();
        rig.init->addPoseSample(gnss);
        ASSERT_EQ(rig.run(0.2), VioInit::GLOBAL_POSE);
        EXPECT_EQ(rig.state->position, Eigen::Vector3d(10, 20, 30));
        EXPECT_TRUE(rig.state->headingKnown);
        // The offset alone turns the gravity orientation by 30 degrees about the vertical.
        const Eigen::Vector3d x = worldOf(rig.state->orientation, Eigen::Vector3d::UnitX());
        // A level device without a heading has its x axis along world x. Headings grow clockwise
        // and atan2 counterclockwise, so +30 degrees of heading shows up as -30 here.
        EXPECT_NEAR(std::atan2(x.y(), x.x()), -30.0 * M_PI / 180.0, 1e-12);
    }
}

TEST(VioInit, HeadingFromACompassReadingOrTheMagnetometer) {
    // Compass heading 30: the forward axis points 30 degrees east of north.
    VioInitRig compass;
    // The map writes the vector straight into the parameter's own storage. The forward axis
    // defines which device direction the compass reading describes.
    Eigen::Map<Eigen::Vector3d>(compass.parameters.imuForward.data()) = Eigen::Vector3d(0, 1, 0);
    compass.build();
    compass.init->addHeadingSample(odometry::HeadingSample{0.0, 30.0f});
    ASSERT_EQ(compass.run(0.1), VioInit::LOCAL) << "heading known, position not";
    EXPECT_TRUE(compass.state->headingKnown);
    EXPECT_NEAR(compassHeadingOf(worldOf(compass.state->orientation, Eigen::Vector3d(0, 1, 0))), 30.0, 1e-9);

    // Magnetic north 10 degrees east of true north; the device is tilted.
    VioInitRig magnetometer;
    magnetometer.parameters.core.magnetometerHeadingInit = true;
    magnetometer.parameters.core.initialMagnetometerBias = {0.5, 0, 0};
    magnetometer.build();
    const Eigen::Vector3d field(0.8, -0.3, -0.4);
    // The reading passed in is the field plus the configured bias, so the heading is right only if
    // the bias is subtracted again: 1.3 - 0.5 = 0.8 in x. The last argument is the angle from true
    // to magnetic north.
    magnetometer.init->addMagnetometerSample(0.0, field + Eigen::Vector3d(0.5, 0, 0), 10.0);
    const Eigen::Vector3d gravity(1.0, -0.5, 9.7);
    ASSERT_EQ(magnetometer.run(0.1, gravity), VioInit::LOCAL);
    // The unbiased field, turned into the world, must point to magnetic north, which is compass
    // heading 10.
    const Eigen::Vector3d worldField = worldOf(magnetometer.state->orientation, field);
    EXPECT_NEAR(compassHeadingOf(worldField), 10.0, 1e-9);
    const Eigen::Vector3d up =
        util::quaternionToRotationMatrix(magnetometer.state->orientation) * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(up.isApprox(gravity.normalized(), 1e-12)) << "the heading turn keeps gravity aligned";
}

TEST(VioInit, HeadingFromVelocityNeedsAForwardAxisAndOneMetrePerSecond) {
    VioInitRig noForward;
    noForward.parameters.core.headingFromVelocity = true;
    // The missing forward axis is reported by build, before any sample is processed.
    EXPECT_EQ(errorOf([&] { noForward.build(); }),
              "Orvanta error: `headingFromVelocity: true` requires `imuForward` in `calibration.json`.\nSee the user "
              "manual on how to set it.");

    // The two speeds sit on either side of the limit, and 1.0 itself is accepted. At 0.99 the
    // position and gravity are known but the heading is not, so no state comes out.
    for (const double speed : {0.99, 1.0}) {
        VioInitRig rig;
        rig.parameters.core.headingFromVelocity = true;
        Eigen::Map<Eigen::Vector3d>(rig.parameters.imuForward.data()) = Eigen::Vector3d(1, 0, 0);
        rig.build();
        slam::PoseSample gnss;
        gnss.position = Eigen::Vector3d(4, 5, 6);
        rig.init->addPoseSample(gnss);
        const Eigen::Vector3d velocity(0, -speed, 0); // south; the forward axis starts east
        rig.init->addVelocitySample(odometry::VelocitySample{0.0, velocity});
        const VioInit::Result result = rig.run(0.1);
        if (speed < 1.0) {
            EXPECT_EQ(result, VioInit::NOT_INITIALIZED);
            continue;
        }
        ASSERT_EQ(result, VioInit::GLOBAL_POSE_AND_VELOCITY);
        const Eigen::Vector3d forward = worldOf(rig.state->orientation, Eigen::Vector3d::UnitX());
        // Forward starts along east, (1, 0, 0), and a turn by -90 degrees about the vertical makes
        // it point south with the velocity.
        EXPECT_TRUE(forward.isApprox(velocity.normalized(), 1e-12)) << forward.transpose();
        EXPECT_EQ(rig.state->position, Eigen::Vector3d(4, 5, 6));
        EXPECT_EQ(rig.state->velocity, velocity);
    }
}

TEST(VioInit, StaleVelocityIsForgottenAtAFrameSample) {
    VioInitRig rig;
    rig.build();
    rig.init->addVelocitySample(odometry::VelocitySample{0.0, Eigen::Vector3d(1, 0, 0)});
    rig.init->addPoseSample(orientedPose(0.0));
    EXPECT_EQ(rig.init->process(imuSample(1.3, Eigen::Vector3d(0, 0, 9.81), true), rig.state), VioInit::GLOBAL_POSE)
        << "1.3 s > 1.2 s: the velocity is gone";
    // The limit itself still counts as fresh. Starting at time 0 makes the age exactly 1.2, with
    // no rounding from a subtraction that could tip the comparison.
    VioInitRig fresh;
    fresh.build();
    fresh.init->addVelocitySample(odometry::VelocitySample{0.0, Eigen::Vector3d(1, 0, 0)});
    fresh.init->addPoseSample(orientedPose(0.0));
    EXPECT_EQ(fresh.init->process(imuSample(1.2, Eigen::Vector3d(0, 0, 9.81), true), fresh.state),
              VioInit::GLOBAL_POSE_AND_VELOCITY);
}

TEST(VioInit, InitialPoseIsUsedInLocalModeAndDroppedWhenGlobalAlignmentIsRequired) {
    const Eigen::Vector3d position(7, 8, 9);
    // This too is a world-to-device rotation, so -0.8 radians here puts the device's x axis at
    // +0.8 in the world.
    const Eigen::Vector4d orientation =
        util::quaternionToScalarFirst(Eigen::Quaterniond(Eigen::AngleAxisd(-0.8, Eigen::Vector3d::UnitZ())));
    for (const bool global : {false, true}) {
        odometry::Parameters parameters;
        auto init = VioInit::build(parameters, &position, &orientation, true, global);
        std::optional<State> state;
        // This sample has no frame set and only opens the accelerometer span, which the frame
        // sample at 0.1 then completes.
        init->process(imuSample(0.0, Eigen::Vector3d(0, 0.5, 9.8)), state);
        ASSERT_EQ(init->process(imuSample(0.1, Eigen::Vector3d(0, 0.5, 9.8), true), state),
                  global ? VioInit::GLOBAL_POSE : VioInit::LOCAL);
        EXPECT_EQ(state->position, position);
        EXPECT_EQ(state->headingKnown, global);
        // The given heading, the measured tilt.
        const Eigen::Vector3d x = worldOf(state->orientation, Eigen::Vector3d::UnitX());
        EXPECT_NEAR(std::atan2(x.y(), x.x()), 0.8, 1e-9);
        // The given orientation is level but the reading leans towards y. The state must combine
        // the two: heading from the caller, tilt from gravity.
        EXPECT_TRUE((util::quaternionToRotationMatrix(state->orientation) * Eigen::Vector3d::UnitZ())
                        .isApprox(Eigen::Vector3d(0, 0.5, 9.8).normalized(), 1e-12));
    }
    odometry::Parameters parameters;
    parameters.core.headingFromExternalPoses = true;
    auto init = VioInit::build(parameters, &position, &orientation, true, true);
    std::optional<State> state;
    init->process(imuSample(0.0, Eigen::Vector3d(0, 0, 9.8)), state);
    EXPECT_EQ(init->process(imuSample(0.5, Eigen::Vector3d(0, 0, 9.8), true), state), VioInit::NOT_INITIALIZED)
        << "mode 2 waits for a position and a velocity; the given pose is not kept";
}

TEST(VioInit, ExternalStateAndConfiguredValues) {
    VioInitRig rig;
    // No pose, velocity or heading sample is added in this test, so position, velocity and heading
    // all come from these parameters.
    rig.parameters.core.initialPosition = {1, 2, 3};
    rig.parameters.core.initialVelocity = {0.1, 0.2, 0.3};
    rig.parameters.core.initialHeadingDegrees = 5.0f;
    rig.build();
    rig.init->setInitFromExternalState(true);
    ASSERT_EQ(rig.run(0.1), VioInit::GLOBAL_POSE_AND_VELOCITY);
    EXPECT_EQ(rig.state->position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(rig.state->velocity, Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_TRUE(rig.state->fromExternalState);
    EXPECT_EQ(rig.state->velocityStd, 0.01);
}

TEST(VioInit, ResetStartsOverButKeepsThePoseSample) {
    VioInitRig rig;
    rig.parameters.core.vioInitWaitForPose = true;
    rig.parameters.core.initialHeadingDegrees = 1.0f;
    rig.build();
    slam::PoseSample gnss;
    gnss.position = Eigen::Vector3d(1, 1, 1);
    rig.init->addPoseSample(gnss);
    ASSERT_EQ(rig.run(0.1), VioInit::GLOBAL_POSE);
    rig.init->reset();
    EXPECT_FALSE(rig.init->isInitialized());
    // The first run ended at 0.10, so the next one covers 0.11 to 0.13. Its 0.02 s is too short
    // alone, but would pass if data from before the reset still counted.
    rig.time += 0.01;
    EXPECT_EQ(rig.run(0.02), VioInit::NOT_INITIALIZED) << "the accelerometer data start over";
    rig.time += 0.01;
    // This run ends at 0.19, which makes 0.08 s of new data. Since the parameters demand a
    // position, the result can be global only if the earlier pose sample is still stored.
    EXPECT_EQ(rig.run(0.05), VioInit::GLOBAL_POSE) << "the pose sample survived";
}

TEST(AccelerometerSmoother, LongBuffersArePrunedToTheWindow) {
    for (const int count : {2000, 2001}) {
        odometry::Parameters parameters;
        // A span of 1.5 s lies between the 1.999 s held by 2000 samples and the roughly 1 s left
        // after pruning, so readiness reveals whether pruning took place.
        parameters.core.initAccMinSpan = 1.5;
        auto smoother = odometry::AccelerometerSmoother::build(parameters);
        double t = 0.0;
        for (int k = 0; k < count; ++k) {
            // Multiplying instead of adding 0.001 repeatedly keeps rounding from building up and
            // pushing a sample across the one-second edge.
            t = 0.001 * k;
            // The first 500 samples carry x = 100 as a marker. The smoother returns a sum, not a
            // mean: with all 2000 kept, x is 500 * 100 = 50000 and z is 2000; after pruning, 1000
            // unmarked samples remain.
            smoother->addSample(imuSample(t, Eigen::Vector3d(k < 500 ? 100.0 : 0.0, 0, 1)));
        }
        // With more than 2000 samples only the last second stays.
        EXPECT_EQ(smoother->isReady(t), count == 2000) << count;
        // Far later no sample is within the window: the whole buffer is summed.
        const Eigen::Vector3d all = smoother->acceleration(t + 10.0, false);
        EXPECT_EQ(all.z(), count == 2000 ? 2000.0 : 1000.0) << count;
        EXPECT_EQ(all.x(), count == 2000 ? 50000.0 : 0.0) << count;
        // With 2000 samples the window covers k = 1000 to 1999. The far-later query above must
        // therefore not have removed anything from the buffer.
        EXPECT_EQ(smoother->acceleration(t, false).z(), 1000.0) << "the samples less than 1 s old";
    }
}

} // namespace
