/*
 * Exercises a front end that turns sparse back-end outputs and a dense IMU stream into outputs at
 * requested trigger times. A test builds its own front end, supplies a base through addOutput,
 * feeds IMU samples in rising time order, adds triggers and drains the results with popAll. The
 * order of calls is part of what is checked: a trigger needs a base that is already in use and IMU
 * data reaching its time, so moving a call can turn an emitted output into a waiting or dropped
 * one. Results are read straight after the calls, with no waiting on another thread.
 */
#include "control_test_doubles.h"
#include "odometry/control/control_settings.h"
#include "odometry/control/front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using odometry::FrontEnd;
using odometry::ImuSample;
using odometry::Output;

// IMU samples on a grid of 1/256 s, so that times and steps are exact.
constexpr double DT = 1.0 / 256.0;
// Has to equal the gravity that the front end removes: the first test compares positions to a
// relative 1e-12, so a small mismatch would show up as vertical acceleration.
constexpr double GRAVITY = 9.819;

// Multiplies the step instead of adding DT repeatedly, so no error builds up. From 10.0 the result
// is exact, for example step 154 gives 10.6015625; from 4.9, which has no exact binary form, it is
// rounded.
double gridTime(double start, int step) { return start + step * DT; }

// The identity orientation keeps device and world axes aligned, so accelerometer values in the
// tests can be written directly in world axes. The velocity defaults to zero, which keeps a
// resting device at the base position.
Output outputAt(double time, const Eigen::Vector3d &position,
                const Eigen::Vector3d &velocity = Eigen::Vector3d::Zero()) {
    Output output;
    output.time = time;
    output.status = 2;
    output.setPosition(position);
    output.setVelocity(velocity);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return output;
}

// Both timestamps are set to the same value, so the accelerometer reading needs no alignment in
// time with the gyroscope reading.
ImuSample imuAt(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    ImuSample sample;
    sample.time = time;
    sample.accelerometerTime = time;
    sample.gyroscope = gyroscope;
    sample.accelerometer = accelerometer;
    return sample;
}

// A device at rest: the accelerometer reads gravity only.
ImuSample restingImuAt(double time) { return imuAt(time, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, GRAVITY)); }

// Leaves the queue empty, so a later call returns only what was emitted in between. Tests rely on
// this when they count outputs per step.
std::vector<Output> popAll(FrontEnd &frontEnd) {
    std::vector<Output> outputs;
    Output output;
    while (frontEnd.popOutput(output)) outputs.push_back(output);
    return outputs;
}

// The sensor readings are built as bias plus true motion, and the expected values use the true
// motion alone. The test therefore fails if either bias of the base output is not subtracted
// before integrating.
TEST(LowLatencyFrontEnd, ExtrapolatesTheBaseOutputByStrapdownIntegration) {
    const Eigen::Vector3d accBias(0.1, -0.05, 0.02);
    const Eigen::Vector3d gyroBias(0.01, 0.0, -0.02);
    const Eigen::Vector3d p0(1, 2, 3);
    const Eigen::Vector3d v0(0.5, 0.0, -0.25);
    struct Case {
        const char *name;
        Eigen::Vector3d worldAcceleration; // with a resting orientation
        double yawRate; // rad/s about z, without acceleration
    };
    const Case cases[] = {{"constant acceleration", Eigen::Vector3d(0.2, -0.1, 0.05), 0.0},
                          {"constant yaw rate", Eigen::Vector3d::Zero(), 0.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto frontEnd = FrontEnd::build(odometry::ControlSettings());
        Output base = outputAt(10.0, p0, v0);
        base.setAccelerometerAdditiveBias(accBias, Eigen::Vector3d::Zero());
        base.setGyroscopeAdditiveBias(gyroBias, Eigen::Vector3d::Zero());
        frontEnd->addOutput(base);
        const Eigen::Vector3d gyroscope = gyroBias + Eigen::Vector3d(0, 0, c.yawRate);
        const Eigen::Vector3d accelerometer = accBias + Eigen::Vector3d(0, 0, GRAVITY) + c.worldAcceleration;
        // The samples run past step 12, where the trigger lies, so the result must stop at the
        // trigger time and not at the newest sample.
        for (int k = 0; k <= 26; ++k) frontEnd->addImu(imuAt(gridTime(10.0, k), gyroscope, accelerometer));

        const int n = 12;
        frontEnd->addTrigger(gridTime(10.0, n), 3);
        const std::vector<Output> outputs = popAll(*frontEnd);
        ASSERT_EQ(outputs.size(), 1u);
        const Output &o = outputs[0];
        EXPECT_EQ(o.time, gridTime(10.0, n));
        EXPECT_EQ(o.number, 3);

        // Euler steps: the position moves with the velocity before each step.
        const Eigen::Vector3d a = c.worldAcceleration;
        // Step i moves the position by DT times (v0 + i * DT * a). Summing i from 0 to 11 gives 12
        // * 11 / 2 = 66, hence the n * (n - 1) / 2 factor in place of the n * n / 2 = 72 of the
        // continuous formula.
        const Eigen::Vector3d expectedPosition = p0 + n * DT * v0 + DT * DT * a * (n * (n - 1) / 2.0);
        EXPECT_TRUE(o.position().isApprox(expectedPosition, 1e-12)) << o.position().transpose();
        EXPECT_TRUE(o.velocity().isApprox(v0 + n * DT * a, 1e-12)) << o.velocity().transpose();
        const double angle = c.yawRate * n * DT;
        // A positive yaw rate gives a negative z component, because the orientation quaternion
        // here turns world axes into device axes. For 0.5 rad/s over 12 steps the angle is
        // 0.0234375 rad.
        const Eigen::Vector4d expectedOrientation(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
        EXPECT_TRUE(o.orientation().isApprox(expectedOrientation, 1e-12)) << o.orientation().transpose();
        EXPECT_LT((o.angularVelocity - Eigen::Vector3f(0, 0, float(c.yawRate))).norm(), 1e-6f);
        EXPECT_LT((o.acceleration - a.cast<float>()).norm(), 1e-5f) << o.acceleration.transpose();
    }
}

TEST(LowLatencyFrontEnd, TriggersBeforeTheFirstOutputAreIgnored) {
    auto frontEnd = FrontEnd::build(odometry::ControlSettings());
    // This time lies after the base output and within the IMU samples fed below, so the trigger is
    // dropped because of when it arrives, not because of its timestamp.
    frontEnd->addTrigger(10.02, 1);
    frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
    for (int k = 0; k <= 26; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    EXPECT_TRUE(popAll(*frontEnd).empty());
    frontEnd->addTrigger(10.05, 2);
    const std::vector<Output> outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].number, 2);
}

TEST(LowLatencyFrontEnd, TriggerAheadOfTheImuWaitsAndEachStepEmitsOne) {
    auto frontEnd = FrontEnd::build(odometry::ControlSettings());
    frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
    for (int k = 0; k <= 4; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    frontEnd->addTrigger(gridTime(10.0, 8), 1);
    // Added second but earlier in time, so the test can tell ordering by time from ordering by
    // arrival.
    frontEnd->addTrigger(gridTime(10.0, 7), 2);
    EXPECT_TRUE(popAll(*frontEnd).empty());

    frontEnd->addImu(restingImuAt(gridTime(10.0, 9))); // covers both
    std::vector<Output> outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].number, 2) << "the earlier one first";

    // The second trigger was already covered by the previous sample, yet it comes out only now:
    // one addImu call releases at most one waiting trigger.
    frontEnd->addImu(restingImuAt(gridTime(10.0, 10)));
    outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].number, 1);
}

TEST(LowLatencyFrontEnd, TriggerWithOffsetExtrapolatesEarlierAndReportsTheGivenTime) {
    // With a resting device all three runs would give the same position. Under acceleration the
    // position depends on the extrapolation time, about 0.0032 m after 0.08 s against 0.005 m
    // after 0.1 s.
    const Eigen::Vector3d acceleration(1.0, 0.0, 0.0);
    auto run = [&](bool withOffset, double time) {
        auto frontEnd = FrontEnd::build(odometry::ControlSettings());
        // Set in all three runs, which also shows that plain addTrigger takes its time as given
        // and ignores the offset.
        frontEnd->setTriggerTimeOffset(0.02);
        frontEnd->addOutput(outputAt(4.9, Eigen::Vector3d::Zero()));
        for (int k = 0; k <= 60; ++k)
            frontEnd->addImu(
                imuAt(gridTime(4.9, k), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, GRAVITY) + acceleration));
        if (withOffset)
            frontEnd->addTriggerWithOffset(time, 7);
        else
            frontEnd->addTrigger(time, 7);
        std::vector<Output> outputs = popAll(*frontEnd);
        // A fatal ASSERT cannot be used in a lambda that returns a value. The at(0) below throws
        // if nothing was emitted, instead of reading past the end.
        EXPECT_EQ(outputs.size(), 1u);
        return outputs.at(0);
    };
    const Output shifted = run(true, 5.0);
    const Output direct = run(false, 4.98);
    const Output unshifted = run(false, 5.0);
    EXPECT_EQ(shifted.time, 5.0);
    EXPECT_EQ(shifted.number, 7);
    EXPECT_EQ(shifted.position(), direct.position());
    EXPECT_NE(shifted.position(), unshifted.position());
}

TEST(LowLatencyFrontEnd, LostTrackingLeavesOneCopyOfTheLastEmittedOutput) {
    auto frontEnd = FrontEnd::build(odometry::ControlSettings());
    frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
    frontEnd->reportTrackingLost();
    EXPECT_TRUE(popAll(*frontEnd).empty()) << "nothing emitted yet";

    // The base added before the first loss report still serves these triggers, so a report made
    // before anything was emitted does not discard it.
    for (int k = 0; k <= 10; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    frontEnd->addTrigger(gridTime(10.0, 2), 1);
    frontEnd->addTrigger(gridTime(10.0, 4), 2);
    // Two outputs are queued at this point. The report replaces both with a single copy of the
    // newer one, keeping its number 2 and changing its status from 2 to 3.
    frontEnd->reportTrackingLost();
    const std::vector<Output> outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].number, 2);
    EXPECT_EQ(outputs[0].status, 3);

    frontEnd->addTrigger(gridTime(10.0, 6), 3);
    EXPECT_TRUE(popAll(*frontEnd).empty()) << "no base until the next output";
}

TEST(LowLatencyFrontEnd, SmoothingBlendsSmallCorrectionsAndFollowsLargeOnesAtOnce) {
    struct Case {
        double jump;
        bool poseJumpFlag;
        bool blended;
    };
    // The same 0.05 m jump appears with and without the flag, so the third case shows that
    // poseJump alone turns blending off. The second case turns it off by size.
    const Case cases[] = {{0.05, false, true}, {0.3, false, false}, {0.05, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "jump " << c.jump << " flag " << c.poseJumpFlag);
        odometry::ControlSettings settings;
        settings.frontEndSmoothing = true; // window = output interval / 0.1
        auto frontEnd = FrontEnd::build(settings);
        frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
        // Declared outside the loops so that the second loop resumes at the next step, and no
        // sample is fed twice or skipped around the correction.
        int k = 0;
        for (; gridTime(10.0, k) <= 10.05; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
        frontEnd->addTrigger(10.04, 0); // serving starts: blending is allowed
        ASSERT_EQ(popAll(*frontEnd).size(), 1u);

        Output corrected = outputAt(10.1, Eigen::Vector3d(c.jump, 0, 0));
        corrected.poseJump = c.poseJumpFlag;
        frontEnd->addOutput(corrected);
        for (; gridTime(10.0, k) <= 11.5; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));

        for (int step : {154, 205, 300}) { // 10.60, 10.80 and 11.17 s
            const double t = gridTime(10.0, step);
            frontEnd->addTrigger(t, step);
            const std::vector<Output> outputs = popAll(*frontEnd);
            ASSERT_EQ(outputs.size(), 1u);
            // The outputs are 0.1 s apart, so the window is 0.1 / 0.1 = 1 s, starting at 10.1. At
            // step 154 the fraction is 0.5015625 and the blended x is about 0.0251; at step 300
            // the window is over and x is the full 0.05.
            const double faded = std::min(1.0, (t - 10.1) / 1.0);
            const double expected = c.blended ? c.jump * faded : c.jump;
            EXPECT_NEAR(outputs[0].position().x(), expected, 1e-9) << "at " << t;
        }
    }
}

TEST(LowLatencyFrontEnd, BlendedOrientationStartsAtTheOldOneWhateverTheSignOfTheNew) {
    // The corrected output's quaternion has a negative scalar: the same
    // rotation as its negation, but the blend must not flip the emitted sign
    // when the correction arrives.
    const double yaw = 0.02;
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(testing::Message() << "sign " << sign);
        odometry::ControlSettings settings;
        settings.frontEndSmoothing = true; // window = output interval / 0.1
        auto frontEnd = FrontEnd::build(settings);
        frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
        int k = 0;
        for (; gridTime(10.0, k) <= 10.05; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
        frontEnd->addTrigger(10.04, 0);
        ASSERT_EQ(popAll(*frontEnd).size(), 1u);

        Output corrected = outputAt(10.1, Eigen::Vector3d::Zero());
        const Eigen::Vector4d fresh = sign * Eigen::Vector4d(std::cos(yaw / 2), 0, 0, std::sin(yaw / 2));
        corrected.setOrientation(fresh);
        frontEnd->addOutput(corrected);
        for (; gridTime(10.0, k) <= 11.5; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));

        // Step 27 falls only about 0.005 s after the correction, where the blend should still be
        // almost the identity. A sign flip would show there as a difference of nearly 2.
        for (int step : {27, 154, 205}) { // 10.105, 10.60 and 10.80 s: inside the window
            const double t = gridTime(10.0, step);
            frontEnd->addTrigger(t, step);
            const std::vector<Output> outputs = popAll(*frontEnd);
            ASSERT_EQ(outputs.size(), 1u);
            // From the old orientation (the identity) to the new rotation, on
            // the old one's side.
            const double angle = yaw * (t - 10.1);
            const Eigen::Vector4d expected(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
            // Compares the components and not the rotations, since a quaternion and its negation
            // describe the same rotation and a rotation check would miss a flip.
            EXPECT_LT((outputs[0].orientation() - expected).norm(), 1e-9)
                << "at " << t << ": " << outputs[0].orientation().transpose();
        }
        // After the window the output is the new one as given.
        frontEnd->addTrigger(gridTime(10.0, 300), 300);
        const std::vector<Output> outputs = popAll(*frontEnd);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_LT((outputs[0].orientation() - fresh).norm(), 1e-9) << outputs[0].orientation().transpose();
    }
}

TEST(LowLatencyFrontEnd, EmittedOutputsChangeCopiesOfTheSharedTrailAndPoints) {
    odometry::ControlSettings settings;
    // The setting does not make addImu emit by itself: eleven samples are fed, and the only output
    // is the one for the explicit trigger.
    settings.outputOnEveryImuSample = true;
    auto frontEnd = FrontEnd::build(settings);
    Output base = outputAt(10.0, Eigen::Vector3d::Zero());
    // The test keeps its own pointers to the trail and the points, so it can look at the originals
    // after the front end has rewritten the first trail entry and the pixel coordinates in what it
    // emits.
    auto trail = std::make_shared<Output::PoseTrail>(2);
    (*trail)[0].time = 10.0;
    (*trail)[1].time = 9.9;
    base.setPoseTrail(trail);
    auto points = std::make_shared<std::vector<odometry::PointFeature>>(1);
    (*points)[0].pixelX = 12.0f;
    base.pointCloud = points;
    frontEnd->addOutput(base);
    for (int k = 0; k <= 10; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    frontEnd->addTrigger(gridTime(10.0, 5), -1);

    const std::vector<Output> outputs = popAll(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    const Output &o = outputs[0];
    EXPECT_EQ(o.poseTrailTime(0), gridTime(10.0, 5));
    EXPECT_EQ(o.poseTrailFrameNumber(0), -1);
    EXPECT_EQ(o.poseTrailTime(1), 9.9);
    EXPECT_EQ((*o.pointCloud)[0].pixelX, -1.0f);
    EXPECT_EQ((*trail)[0].time, 10.0) << "the back end's trail is untouched";
    EXPECT_EQ((*points)[0].pixelX, 12.0f) << "the back end's points are untouched";
}

TEST(LowLatencyFrontEnd, OutputDelayHoldsBackOutputsUntilTheImuPassesThem) {
    odometry::ControlSettings settings;
    settings.frontEndOutputDelay = 0.1;
    auto frontEnd = FrontEnd::build(settings);
    frontEnd->addOutput(outputAt(10.0, Eigen::Vector3d::Zero()));
    int k = 0;
    // Stops at step 25, which is 10.09765625 and just short of the base time plus the delay, 10.0
    // + 0.1.
    for (; gridTime(10.0, k) <= 10.1; ++k) frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    frontEnd->addTrigger(10.05, 1);
    EXPECT_TRUE(popAll(*frontEnd).empty()) << "the output is not applied yet";
    // The loop left k at 26, so this sample at 10.1015625 is the first one past the delay and
    // brings the output into use.
    frontEnd->addImu(restingImuAt(gridTime(10.0, k)));
    frontEnd->addTrigger(10.05, 2);
    // A count of one also shows that the trigger added too early was not kept and served along
    // with the new one.
    EXPECT_EQ(popAll(*frontEnd).size(), 1u);
}

} // namespace
