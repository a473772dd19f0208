/*
 * Checks how an odometry result becomes the published output: the change from the IMU frame to the
 * output frame, the optional global pose, the travelled distance, the object pools and the order
 * in which the sinks receive the result. A test typically builds a ConversionFixture, feeds it
 * outputs made by movingOutput or globalOutput, and reads back what the debug hook collected; two
 * tests call OutputFrame directly. Parameters have to be set before build(), because the converter
 * is created from them there. Expected values come from Eigen, from hand calculation or from
 * numeric differentiation, not from the converter.
 */
#include "api/outputs/output_fixture.h"
#include "api/outputs/output_processor.h"
#include "api/public/public_conversions.h"
#include "api/session/recorder_double.h"
#include "support/exception_message.h"
#include "util/sensors/gnss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using ::testing::_;

// Takes out the length of the quaternion before rotations are compared, so unit length has to be
// checked separately. The Eigen constructor takes the scalar first.
Eigen::Matrix3d rotationOf(const orvanta::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}

Eigen::Vector3d vec(const orvanta::Vector3d &v) { return {v.x, v.y, v.z}; }

// IMU-to-world rotation shared by the tests. It turns by -0.3 rad about an axis in the xy plane
// and then by 0.7 rad about z, so it differs clearly from the identity and from its own transpose,
// and a conversion that forgot to invert the quaternion would show.
const Eigen::Matrix3d someAttitude =
    (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.3, Eigen::Vector3d(1, 2, 0).normalized()))
        .toRotationMatrix();

// Position, velocity, angular velocity and acceleration all have different values, so swapped
// fields show up. The orientation is stored as world-to-IMU, the inverse of someAttitude, while
// the motion vectors are in world coordinates. Angular velocity and acceleration are single
// precision, which matters in close comparisons.
odometry::Output movingOutput(double time) {
    odometry::Output output = odometryOutput(time, Eigen::Vector3d(1, -2, 3), worldToImu(someAttitude));
    output.setVelocity(Eigen::Vector3d(0.5, 0.25, -1));
    output.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
    output.acceleration = Eigen::Vector3f(0.0f, 1.0f, 9.0f);
    return output;
}

// With an identity imuToOutput the values can be compared with the input directly. The orientation
// is the exception: it goes in as world-to-IMU and comes out as local-to-world, so the expected
// rotation is someAttitude itself.
TEST(OutputConversion, IdentityOutputFrameKeepsTheOdometryValues) {
    ConversionFixture fixture;
    fixture.build();
    odometry::Output output = movingOutput(2.5);
    output.number = 7;
    Eigen::Matrix3d covariance;
    // Nine different entries that are not symmetric, so a transposed copy would fail. The velocity
    // covariance is doubled so that the two cannot be confused. Small whole numbers are exact in
    // floating point, which allows plain equality.
    covariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    output.setPositionCovariance(covariance);
    output.setVelocityCovariance(2 * covariance);
    output.setPoseTrail(std::make_shared<odometry::Output::PoseTrail>());
    // Entry 0 repeats the current pose, and entry 1 is an older one, 0.1 s earlier and at another
    // position. The checks read entry 1, so copying the current pose into both places would fail.
    output.setPoseTrailPose(0, 2.5, 7, Eigen::Vector3d(1, -2, 3), worldToImu(someAttitude));
    output.setPoseTrailPose(1, 2.4, 6, Eigen::Vector3d(0, 0, 1), worldToImu(Eigen::Matrix3d::Identity()));
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
    // The negative id must survive the conversion unchanged, and the second integer comes out as
    // auxiliary.
    output.pointCloud->push_back({-5, 3, 10.5f, 20.5f, Eigen::Vector3d(1, 2, 3)});
    fixture.converter->convertOutput(output);

    ASSERT_EQ(fixture.delivered.size(), 1u);
    const api::VioOutputImpl &result = fixture.last();
    EXPECT_EQ(result.tag, 7);
    EXPECT_EQ(result.status, orvanta::TrackingStatus::TRACKING);
    EXPECT_DOUBLE_EQ(result.pose.time, 2.5);
    EXPECT_TRUE(vec(result.pose.position).isApprox(Eigen::Vector3d(1, -2, 3)));
    EXPECT_TRUE(rotationOf(result.pose.orientation).isApprox(someAttitude, 1e-12)) << "published local-to-world";
    EXPECT_TRUE(vec(result.velocity).isApprox(Eigen::Vector3d(0.5, 0.25, -1)));
    EXPECT_TRUE(vec(result.acceleration).isApprox(Eigen::Vector3d(0, 1, 9)));
    // The expected values keep the f suffix: 0.1f widened to double differs from 0.1 by about
    // 1.5e-9, more than the default tolerance of isApprox for doubles allows.
    EXPECT_TRUE(vec(result.angularVelocity).isApprox(Eigen::Vector3d(0.1f, -0.2f, 0.3f)));
    EXPECT_EQ(util::arrayToMatrix3(result.positionCovariance), covariance);
    EXPECT_EQ(util::arrayToMatrix3(result.velocityCovariance), 2 * covariance);
    ASSERT_EQ(result.poseTrail.size(), 2u);
    EXPECT_DOUBLE_EQ(result.poseTrail[1].time, 2.4);
    EXPECT_TRUE(vec(result.poseTrail[1].position).isApprox(Eigen::Vector3d(0, 0, 1)));
    ASSERT_EQ(result.featurePoints.size(), 1u);
    EXPECT_EQ(result.featurePoints[0].id, -5);
    EXPECT_EQ(result.featurePoints[0].auxiliary, 3);
    EXPECT_FLOAT_EQ(result.featurePoints[0].pixelCoordinates.y, 20.5f);
    EXPECT_DOUBLE_EQ(result.featurePoints[0].position.z, 3.0);
    // The input names no camera; the two expected here are those that build() put into the cache.
    EXPECT_EQ(result.cameras.size(), 2u);
    EXPECT_EQ(result.cameraToOutput.size(), 2u);
    EXPECT_FALSE(result.globalPose);
}

// The output pose is the IMU pose composed with the inverse of imuToOutput.
TEST(OutputConversion, PosesMoveIntoTheOutputFrame) {
    struct Case {
        const char *name;
        Eigen::Matrix4d imuToOutput;
    };
    // Rotation and translation are tried alone before they are combined, so the name of a failing
    // case points to the part that is wrong. In the combined case the order matters, because the
    // inverse has the translation -R^T * t and not -t.
    const Case cases[] = {
        {"rotation only", rigidTransform(1.1, Eigen::Vector3d(0, 1, 1), Eigen::Vector3d::Zero())},
        {"translation only", rigidTransform(0.0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(0.2, -0.1, 0.05))},
        {"both", rigidTransform(-2.0, Eigen::Vector3d(1, 0, 3), Eigen::Vector3d(-0.3, 0.4, 0.1))},
    };
    for (const Case &c : cases) {
        ConversionFixture fixture(c.imuToOutput);
        fixture.build();
        fixture.converter->convertOutput(movingOutput(1.0));
        const orvanta::Pose &pose = fixture.last().pose;

        // The product takes output coordinates to the IMU and from there to the world. For the
        // translation-only case the expected position is (1, -2, 3) - someAttitude * (0.2, -0.1,
        // 0.05).
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = someAttitude;
        imuToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(1, -2, 3);
        const Eigen::Matrix4d expected = imuToWorld * c.imuToOutput.inverse();
        EXPECT_TRUE(vec(pose.position).isApprox(expected.topRightCorner<3, 1>(), 1e-12)) << c.name;
        EXPECT_TRUE(rotationOf(pose.orientation).isApprox(expected.topLeftCorner<3, 3>(), 1e-12)) << c.name;
        // Only this check sees whether the published quaternion has unit length, since rotationOf
        // normalizes its input.
        EXPECT_NEAR(
            Eigen::Vector4d(pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w).norm(), 1.0,
            1e-12)
            << c.name;
    }
}

// Without a translation the output origin coincides with the IMU, so its position, velocity and
// acceleration in the world stay the same and only the axes of the published frame turn. The last
// check makes sure that the 0.9 rad rotation was applied at all, since the others would also pass
// if it were ignored.
TEST(OutputConversion, PureRotationLeavesPositionAndMotionUnchanged) {
    ConversionFixture fixture(rigidTransform(0.9, Eigen::Vector3d(1, 1, 0), Eigen::Vector3d::Zero()));
    fixture.build();
    fixture.converter->convertOutput(movingOutput(1.0));
    const api::VioOutputImpl &result = fixture.last();
    EXPECT_TRUE(vec(result.pose.position).isApprox(Eigen::Vector3d(1, -2, 3)));
    EXPECT_TRUE(vec(result.velocity).isApprox(Eigen::Vector3d(0.5, 0.25, -1)));
    EXPECT_TRUE(vec(result.acceleration).isApprox(Eigen::Vector3d(0, 1, 9)));
    EXPECT_FALSE(rotationOf(result.pose.orientation).isApprox(someAttitude, 1e-3));
}

// Worked by hand: the lever arm is r = (-0.1, 0, 0) and the spin is w = (0, 0, 1). The velocity w
// x r is (0, -0.1, 0), and the centripetal part w x (w x r) is (0.1, 0, 0), which points from the
// output origin back to the IMU. The IMU itself has zero velocity and acceleration, so the results
// hold nothing but the share of the lever arm.
TEST(OutputConversion, LeverArmOfTenCentimetresSpinningAtOneRadianPerSecond) {
    api::OutputFrame frame(rigidTransform(0.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.1, 0, 0)));
    orvanta::Vector3d velocity, acceleration;
    frame.toOutputMotion(Eigen::Vector3d::Zero(), worldToImu(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero(),
                         Eigen::Vector3d(0, 0, 1), Eigen::Vector3d::Zero(), velocity, acceleration);
    // The output origin sits 0.1 m behind the IMU along x.
    EXPECT_TRUE(vec(velocity).isApprox(Eigen::Vector3d(0, -0.1, 0), 1e-12));
    EXPECT_TRUE(vec(acceleration).isApprox(Eigen::Vector3d(0.1, 0, 0), 1e-12)) << "centripetal, toward the axis";
}

// Ground truth: the output origin's world position under a constant spin,
// differentiated numerically. The spin axis is perpendicular to the lever
// arm, where the centripetal term is the whole acceleration of the origin.
TEST(OutputConversion, OutputMotionMatchesTheDerivativesOfTheOutputPosition) {
    const Eigen::Matrix4d imuToOutput = rigidTransform(0.4, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0.05, -0.2, 0.1));
    api::OutputFrame frame(imuToOutput);
    // The output origin relative to the IMU, in world coordinates at t = 0. It is the translation
    // of the inverted imuToOutput, turned by someAttitude, and is about 0.23 m long.
    const Eigen::Vector3d lever =
        someAttitude * (-imuToOutput.topLeftCorner<3, 3>().transpose() * imuToOutput.topRightCorner<3, 1>());
    // A cross product is perpendicular to both factors, so any second vector that is not parallel
    // to the lever arm would do. The spin turns the arm about this same axis, so the two stay
    // perpendicular at later times.
    const Eigen::Vector3d axis = lever.cross(Eigen::Vector3d(0.3, -0.5, 1)).normalized();
    const double rate = 1.3;
    const Eigen::Vector3d p0(3, 1, -2), v0(0.4, 0, 0), a0(0, 0.2, 0);
    // IMU state at time t: constant linear acceleration and a spin about a fixed world axis. The
    // spin multiplies someAttitude from the left, which makes rate * axis the angular velocity in
    // world coordinates, the form passed to toOutputMotion below.
    auto stateAt = [&](double t, Eigen::Vector3d &p, util::QuaternionWxyz &q) {
        p = p0 + v0 * t + 0.5 * a0 * t * t;
        q = worldToImu(Eigen::AngleAxisd(rate * t, axis).toRotationMatrix() * someAttitude);
    };
    // Differentiates only the result of toOutputPose, so the motion formula is compared with the
    // pose formula and not with a copy of itself.
    auto outputPosition = [&](double t) {
        Eigen::Vector3d p;
        util::QuaternionWxyz q;
        stateAt(t, p, q);
        return vec(frame.toOutputPose(t, p, q).position);
    };
    for (double t : {0.0, 0.8, 2.1}) {
        // Step of the central differences. Their truncation error falls with h squared, but the
        // second difference also divides rounding errors by h squared, which is 1e-8. An error of
        // about 1e-15 in a position becomes about 1e-7 in the acceleration, hence the wider
        // tolerance there.
        const double h = 1e-4;
        Eigen::Vector3d p;
        util::QuaternionWxyz q;
        stateAt(t, p, q);
        orvanta::Vector3d velocity, acceleration;
        frame.toOutputMotion(p, q, v0 + a0 * t, rate * axis, a0, velocity, acceleration);
        const Eigen::Vector3d numericVelocity = (outputPosition(t + h) - outputPosition(t - h)) / (2 * h);
        const Eigen::Vector3d numericAcceleration =
            (outputPosition(t + h) - 2 * outputPosition(t) + outputPosition(t - h)) / (h * h);
        EXPECT_LT((vec(velocity) - numericVelocity).norm(), 1e-7) << t;
        EXPECT_LT((vec(acceleration) - numericAcceleration).norm(), 1e-4) << t;
        // At 1.3 rad/s an arm of about 0.23 m adds roughly 0.3 m/s, well above the limit of 0.1.
        // With a negligible arm the two comparisons above would pass without testing it.
        EXPECT_GT((vec(velocity) - (v0 + a0 * t)).norm(), 0.1) << "the lever arm matters";
    }
}

// A NaN position makes convertOutput throw, and nothing reaches the debug hook. A pool object
// taken for the failed conversion must go back: the pool holds 100 objects, so if one were lost,
// only 99 of the outputs that follow could be kept.
TEST(OutputConversion, NanPoseIsAnInternalErrorAndTheObjectReturns) {
    ConversionFixture fixture(rigidTransform(0.5, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.1, 0, 0)));
    fixture.build();
    odometry::Output output = movingOutput(1.0);
    output.setPosition(Eigen::Vector3d(std::nan(""), 0, 0));
    EXPECT_EQ(errorOf([&] { fixture.converter->convertOutput(output); }), "Orvanta error: x:1907");
    EXPECT_TRUE(fixture.delivered.empty());
    // Every object is free again: 100 further outputs fit in the pool.
    fixture.keepDelivered = true;
    for (int i = 0; i < 100; ++i) fixture.converter->convertOutput(movingOutput(i));
    EXPECT_EQ(fixture.delivered.size(), 100u);
}

// The distance is read after each step, so the steps that must not change it are covered too. The
// distance in the xy plane is summed separately from the distance in space, and a pure climb would
// add nothing to it.
TEST(OutputConversion, TravelledDistanceIsSampledEveryHalfSecond) {
    ConversionFixture fixture;
    fixture.build();
    struct Step {
        double time;
        Eigen::Vector3d position;
        double distance;
        double distanceXY;
    };
    // At 0.2 it is too early for a sample. At 0.6 the way from the origin to (3, 4, 12) counts, 13
    // in space and 5 in the plane. At 0.9 only 0.3 s have passed since that sample, so the jump to
    // (100, 100, 100) is ignored. At 1.2 the way is measured from (3, 4, 12) to (6, 8, 12) and
    // adds 5 to both sums.
    const Step steps[] = {
        {0.2, {3, 4, 0}, 0.0, 0.0},
        {0.6, {3, 4, 12}, 13.0, 5.0},
        {0.9, {100, 100, 100}, 13.0, 5.0},
        {1.2, {6, 8, 12}, 18.0, 10.0},
    };
    for (const Step &step : steps) {
        fixture.converter->convertOutput(odometryOutput(step.time, step.position, worldToImu(someAttitude)));
        const api::TravelledDistance distance = fixture.converter->travelledDistance();
        EXPECT_DOUBLE_EQ(distance.travelledDistance, step.distance) << step.time;
        EXPECT_DOUBLE_EQ(distance.travelledDistanceXY, step.distanceXY) << step.time;
    }
}

// The output origin is 5 m away from the IMU, so its distance from the start is at least 4 m here.
// Only the IMU position (0, 0, 1) gives exactly 1.
TEST(OutputConversion, TravelledDistanceUsesTheImuPositionNotTheOutputPosition) {
    ConversionFixture fixture(rigidTransform(0.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(5, 0, 0)));
    fixture.build();
    fixture.converter->convertOutput(odometryOutput(1.0, Eigen::Vector3d(0, 0, 1), worldToImu(someAttitude)));
    EXPECT_DOUBLE_EQ(fixture.converter->travelledDistance().travelledDistance, 1.0);
}

// The fixture keeps what it is given, so no object goes back and the pool is empty after times 0
// to 99. Further conversions do not throw: each prints one message, raises the dropped count and
// delivers nothing.
TEST(OutputConversion, KeptOutputsExhaustThePoolAndLaterResultsAreDropped) {
    ConversionFixture fixture;
    fixture.build();
    for (int i = 0; i < 100; ++i) fixture.converter->convertOutput(movingOutput(i));
    ASSERT_EQ(fixture.delivered.size(), 100u);
    testing::internal::CaptureStderr();
    fixture.converter->convertOutput(movingOutput(100));
    fixture.converter->convertOutput(movingOutput(101));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Orvanta ERROR: Out of output objects. Do not store VioOutput! This output was dropped.\n"
                       "Orvanta ERROR: Out of output objects. Do not store VioOutput! This output was dropped.\n");
    EXPECT_EQ(fixture.delivered.size(), 100u);
    EXPECT_EQ(fixture.converter->droppedOutputCount(), 2u) << "the session can tell that outputs were lost";
    // Releases the newest output, time 99, whose object returns to the pool. Time 102 then fits,
    // which also shows that the converter goes on normally after a drop.
    fixture.delivered.pop_back();
    fixture.converter->convertOutput(movingOutput(102));
    EXPECT_EQ(fixture.delivered.size(), 100u) << "a released object is used again";
    EXPECT_DOUBLE_EQ(fixture.delivered.back()->pose.time, 102.0);
}

// Adds what a global pose needs: an origin that anchors the local coordinates, the alignment flag
// and a status. Status 1 is expected to come out as GNSS.
odometry::Output globalOutput(double time) {
    odometry::Output output = movingOutput(time);
    output.globalOrigin = util::GnssConverter::fromOrigin({60.0, 25.0, 10.0});
    output.globallyAligned = true;
    output.globalStatus = 1;
    return output;
}

// The first output has an origin and a status and lacks only the alignment flag, so the flag alone
// decides that no global pose is attached.
TEST(OutputConversion, GloballyReferencedResultsCarryAGlobalPose) {
    ConversionFixture fixture;
    fixture.build();
    odometry::Output notAligned = globalOutput(1.0);
    notAligned.globallyAligned = false;
    fixture.converter->convertOutput(notAligned);
    EXPECT_FALSE(fixture.last().globalPose);

    fixture.converter->convertOutput(globalOutput(2.0));
    const auto &global = fixture.last().globalPose;
    ASSERT_TRUE(global);
    EXPECT_EQ(global->status, orvanta::GnssVioOutputStatus::GNSS);
    // Converts the published coordinates back to metres east, north and up of the same origin.
    // This must return the local position (1, -2, 3), because the output frame is the identity
    // here.
    const Eigen::Vector3d enu = util::wgsToEnuAt(global->coordinates, {60.0, 25.0, 10.0});
    EXPECT_LT((enu - Eigen::Vector3d(1, -2, 3)).norm(), 1e-6);
}

// The first output has a global pose and the six after it have none, so a pose seen later could
// only be left over in a reused object. keepDelivered is off, so the fixture holds no output and
// the objects can go back to the pool after delivery.
TEST(OutputConversion, ReusedOutputsDoNotKeepAnEarlierGlobalPose) {
    ConversionFixture fixture;
    fixture.keepDelivered = false;
    // Addresses for comparing identity only. They are not dereferenced later, when the object may
    // already carry another output.
    std::vector<const orvanta::VioOutput *> objects;
    std::vector<bool> hasGlobal;
    fixture.build({nullptr, nullptr, [&](const std::shared_ptr<const orvanta::VioOutput> &output) {
                       objects.push_back(output.get());
                       hasGlobal.push_back(static_cast<bool>(output->globalPose));
                   }});
    fixture.converter->convertOutput(globalOutput(0.0));
    for (int i = 1; i <= 6; ++i) fixture.converter->convertOutput(movingOutput(i));
    ASSERT_TRUE(hasGlobal[0]);
    // The loop proves something only if the first object is really used again, so reuse is tracked
    // and required at the end.
    bool reused = false;
    for (std::size_t i = 1; i < objects.size(); ++i) {
        reused = reused || objects[i] == objects[0];
        EXPECT_FALSE(hasGlobal[i]) << i;
    }
    EXPECT_TRUE(reused) << "the first object came back within one round of the pool";
}

// Outputs and global poses come from separate pools. Keeping the global poses while clearing the
// delivered outputs empties only the second pool, since the output objects are free again in each
// round.
TEST(OutputConversion, ExhaustedGlobalPoolStillDeliversTheOutput) {
    ConversionFixture fixture;
    fixture.build();
    std::vector<std::shared_ptr<orvanta::GnssVioOutput>> keptGlobals;
    for (int i = 0; i < 100; ++i) {
        fixture.converter->convertOutput(globalOutput(i));
        keptGlobals.push_back(fixture.delivered.back()->globalPose);
        fixture.delivered.clear();
    }
    testing::internal::CaptureStderr();
    // With no global object left, the output is still delivered, just without a global pose, and
    // the message names the type that ran out.
    fixture.converter->convertOutput(globalOutput(100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: Out of output objects. Do not store GnssVioOutput!\n");
    ASSERT_EQ(fixture.delivered.size(), 1u);
    EXPECT_DOUBLE_EQ(fixture.delivered[0]->pose.time, 100.0);
    EXPECT_FALSE(fixture.delivered[0]->globalPose);
    EXPECT_DOUBLE_EQ(fixture.converter->travelledDistance().lastTime, 100.0) << "the distance still moves on";
}

// Test double that notes the arrival of a VIO output in a log shared with the recorder and the
// debug hook, so that their relative order can be compared. The other methods do nothing or report
// that nothing is there.
class FakeProcessor : public api::OutputProcessor {
public:
    // The log is held by reference and must outlive the processor.
    explicit FakeProcessor(std::vector<std::string> &log) : log(log) {}
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
    void addOutput(std::shared_ptr<const orvanta::VioOutput>) override { log.push_back("processor"); }
    void setOutputCallback(const OutputCallback &) override {}
    void setMapperCallback(const MapperCallback &) override {}
    bool hasMapperCallback() const override { return false; }
    bool hasOutput() override { return false; }
    std::shared_ptr<const orvanta::VioOutput> getOutput() override { return nullptr; }
    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override { return nullptr; }
    void endOutputWaits() override {}

private:
    std::vector<std::string> &log;
};

// Runs once with delivery and once with it suppressed. Suppression takes out the processor alone;
// the recorder and the debug hook still get the output, in the same order.
TEST(OutputConversion, DeliversToRecorderProcessorAndDebugHookInOrder) {
    for (bool suppress : {false, true}) {
        std::vector<std::string> log;
        MockRecorder recorder;
        FakeProcessor processor(log);
        std::string recordedJson;
        // WillOnce requires exactly one call, which is verified when the mock is destroyed at the
        // end of each round. The JSON is made during the call, so it shows the output as the
        // recorder sees it.
        EXPECT_CALL(recorder, recordVioOutput(_)).WillOnce([&](const std::shared_ptr<const orvanta::VioOutput> &o) {
            log.push_back("recorder");
            recordedJson = o->asJson();
        });
        ConversionFixture fixture;
        fixture.parameters.core.suppressOutputDelivery = suppress;
        fixture.build({&recorder, &processor,
                       [&](const std::shared_ptr<const orvanta::VioOutput> &) { log.push_back("debug"); }});
        fixture.converter->convertOutput(movingOutput(1.0));
        const std::vector<std::string> expected = suppress ? std::vector<std::string>{"recorder", "debug"}
                                                           : std::vector<std::string>{"recorder", "processor", "debug"};
        EXPECT_EQ(log, expected) << suppress;
        EXPECT_NE(recordedJson.find("\"time\":1.0"), std::string::npos);
    }
}

// One real processor, polling and without threads, is connected to two converters in turn. The
// first suppresses delivery and must leave the queue empty. The second shows that the queue does
// work, so the empty result before it is not caused by the setup.
TEST(OutputConversion, SuppressedDeliveryNeverReachesPolling) {
    ConversionFixture fixture;
    fixture.parameters.core.suppressOutputDelivery = true;
    auto processor = api::OutputProcessor::create(30, 4, true, false, false, true);
    fixture.build({nullptr, processor.get(), nullptr});
    fixture.converter->convertOutput(movingOutput(1.0));
    EXPECT_FALSE(processor->getOutput());

    ConversionFixture delivering;
    delivering.build({nullptr, processor.get(), nullptr});
    delivering.converter->convertOutput(movingOutput(2.0));
    auto polled = processor->getOutput();
    ASSERT_TRUE(polled);
    EXPECT_DOUBLE_EQ(polled->pose.time, 2.0);
}

TEST(OutputConversion, CameraPosesFollowTheCameraToOutputTransforms) {
    ConversionFixture fixture;
    fixture.build();
    fixture.converter->convertOutput(movingOutput(1.0));
    const api::VioOutputImpl &result = fixture.last();
    // Camera 0 coincides with the output origin in this fixture, so its position and velocity
    // would not show whether the camera transform is used. Camera 1 does.
    const orvanta::CameraPose second = result.getCameraPose(1);
    // Camera 1 sits 0.1 m along the IMU's x axis.
    const Eigen::Vector3d expected = Eigen::Vector3d(1, -2, 3) + someAttitude * Eigen::Vector3d(0.1, 0, 0);
    EXPECT_TRUE(vec(second.pose.position).isApprox(expected, 1e-12));
    EXPECT_TRUE(second.camera);
    // Angular velocity in world coordinates, with the same float values as in movingOutput. The
    // camera moves with the output velocity plus w x r, where r is the world vector from the
    // output origin to the camera.
    const Eigen::Vector3d w(0.1f, -0.2f, 0.3f);
    EXPECT_TRUE(vec(second.velocity)
                    .isApprox(Eigen::Vector3d(0.5, 0.25, -1) + w.cross(expected - Eigen::Vector3d(1, -2, 3)), 1e-9));
    // One index below and one above the valid range, which is 0 to 1 with two cameras.
    for (int bad : {-1, 2}) {
        EXPECT_THROW(result.getCameraPose(bad), std::out_of_range) << bad;
    }
}

} // namespace
