/*
 * Follows inputs from the session's interface through validation and recording to the odometry
 * control. Each test builds a Session around strict doubles, states the calls it expects and then
 * feeds inputs, so a rejected or dropped input shows as the absence of a call. The order pinned
 * down is check, record, hand over: a bad number goes nowhere, while an input that is switched off
 * is still recorded. Expectations must be in place before the input is given.
 */
#include "api/session/internal_api_implementation.h"
#include "session_doubles.h"
#include "support/exception_message.h"
#include "support/not_a_number.h"
#include "support/pinhole_calibration.h"
#include "util/image/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using testing::_;
using testing::AllOf;
using testing::Field;
using testing::HasSubstr;
using testing::InSequence;
using testing::Pointee;

namespace {

// Symmetric and positive definite, so it passes the covariance check in tests that are about
// something else.
const orvanta::Matrix3d IDENTITY{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

api::CameraCalibration camera() { return test::pinholeCalibration(); }

// A session with a strict control and (optionally) a strict recorder:
// every call that reaches either must be expected.
struct Session {
    // Declared before the session so that it is destroyed after it: the doubles' own state is
    // still there while the session shuts down.
    SessionDoubles doubles;
    std::unique_ptr<api::InternalAPI> session;

    explicit Session(bool recording, const std::function<void(api::InternalAPI::DebugParameters &)> &configure = {},
                     bool withControl = true) {
        // Has to be set before parts() is called below, because that is where the session gets its
        // doubles.
        doubles.noControl = !withControl;
        api::InternalAPI::DebugParameters debugParameters;
        debugParameters.cameraScales = {1.0};
        debugParameters.parameters.imuForward = {1, 0, 0};
        // The folder is what turns recording on. Without it the session has no recorder, and
        // recording a frame is an error.
        if (recording) debugParameters.recordingFolder = "folder";
        // Runs after the defaults so that a test can overwrite them, as the heading test does with
        // imuForward, and before the session is created from them.
        if (configure) configure(debugParameters);
        session = api::InternalAPI::create(debugParameters, nullptr, {camera()}, doubles.parts());
    }

    // Must not be called for a recording-only session, where doubles.control is null.
    StrictControl &control() { return *doubles.control; }
    StrictLoggedRecorder &recorder() { return *doubles.recorder; }
};

void recordingOnly(api::InternalAPI::DebugParameters &d) { d.recordingOnly = true; }

TEST(SensorInputs, EachInputIsRecordedThenHandedToTheControlInOrder) {
    Session s(true);
    const orvanta::Vector3d v{1, 2, 3};
    // The control receives Eigen types while the session's interface takes plain ones, so the same
    // numbers are kept in both forms.
    const Eigen::Vector3d e(1, 2, 3);
    const orvanta::Matrix3d covariance{{{2, 0.5, 0}, {0.5, 2, 0}, {0, 0, 2}}};
    const Eigen::Matrix3d eigenCovariance = (Eigen::Matrix3d() << 2, 0.5, 0, 0.5, 2, 0, 0, 0, 2).finished();
    auto &control = s.control();
    auto &recorder = s.recorder();
    {
        // Ties the calls on both doubles into a single order, so handing an input to the control
        // before it is recorded fails the test.
        InSequence order;
        EXPECT_CALL(recorder, recordGyro(1.0, _));
        EXPECT_CALL(control, addGyro(1.0, e));
        // A flush follows gyroscope, accelerometer and trigger inputs only. A flush after another
        // input in this list would break the sequence and fail.
        EXPECT_CALL(control, flushFrontEndOutputs());
        EXPECT_CALL(recorder, recordAcc(1.5, _));
        EXPECT_CALL(control, addAcc(1.5, e));
        EXPECT_CALL(control, flushFrontEndOutputs());
        EXPECT_CALL(recorder, recordBarometer(2.0, 1013.0, std::optional<double>(290.0)));
        EXPECT_CALL(control, addBarometer(2.0, 1013.0, std::optional<double>(290.0)));
        EXPECT_CALL(recorder, recordMagnetometer(3.0, _));
        EXPECT_CALL(control, addMagnetometer(3.0, e));
        EXPECT_CALL(recorder, recordWorldMagneticField(3.5, _));
        EXPECT_CALL(control, addWorldMagneticField(3.5, e));
        EXPECT_CALL(recorder, recordAltitude(4.0, 120.5f));
        EXPECT_CALL(control, addAltitude(4.0, 120.5f));
        EXPECT_CALL(recorder, recordHeading(5.0, 90.0f));
        EXPECT_CALL(control, addHeading(5.0, 90.0f));
        // A trigger is recorded as a JSON value: time 6 and tag 42 become an object with "time"
        // and a nested "trigger" that holds the tag.
        EXPECT_CALL(recorder, recordJson(nlohmann::json{{"time", 6.0}, {"trigger", {{"tag", 42}}}}));
        EXPECT_CALL(control, addTrigger(6.0, 42));
        EXPECT_CALL(control, flushFrontEndOutputs());
        EXPECT_CALL(recorder, recordVelocity(7.0, _, covariance));
        EXPECT_CALL(control, addVelocity(7.0, e, eigenCovariance));
        // The recording keeps the variance just as the caller gave it.
        EXPECT_CALL(recorder, recordSpeed(8.0, 1.5, 0.25));
        // The variance 0.25 reaches the odometry as a standard deviation.
        EXPECT_CALL(control, addSpeed(8.0, 1.5, 0.5));
    }
    s.session->addGyro(1.0, v);
    s.session->addAcc(1.5, v);
    s.session->addBarometer(2.0, 1013.0, 290.0);
    s.session->addMagnetometer(3.0, v);
    s.session->addWorldMagneticField(3.5, v);
    s.session->addAltitude(4.0, 120.5f);
    s.session->addHeading(5.0, 90.0f);
    s.session->addTrigger(6.0, 42);
    s.session->addVelocity(7.0, v, covariance);
    s.session->addSpeed(8.0, 1.5, 0.25);
}

TEST(SensorInputs, RejectedNumbersAreNeitherRecordedNorPassedOn) {
    struct Case {
        std::function<void(api::InternalAPI &)> input;
        std::string message;
    };
    // Symmetric, so it can be refused only for its determinant.
    const orvanta::Matrix3d zero{};
    // The mirrored entries differ by 1e-5, over the tolerance of about 2e-6. The determinant is
    // positive, about 10, so symmetry is the only ground for refusal.
    const orvanta::Matrix3d skew{{{3, 2.00001, 0}, {2, 3, 0}, {0, 0, 2}}};
    const std::vector<Case> cases = {
        {[](api::InternalAPI &s) { s.addAltitude(1, 2e20f); }, "unexpectedly large floating point input"},
        {[](api::InternalAPI &s) { s.addAltitude(NaN, 1); }, "non-finite floating point input"},
        {[](api::InternalAPI &s) { s.addHeading(INFINITY, 1); }, "non-finite floating point input"},
        {[](api::InternalAPI &s) { s.addTrigger(NaN, 1); }, "(addTrigger)."},
        {[](api::InternalAPI &s) { s.addBarometer(1, NaN, 290); }, "input `nan` (addBarometer)."},
        {[](api::InternalAPI &s) { s.addBarometer(NaN, 1000, 290); }, "input `nan` (addBarometer)."},
        {[](api::InternalAPI &s) { s.addBarometer(1, 1000, INFINITY); }, "input `inf` (addBarometer)."},
        {[](api::InternalAPI &s) {
             s.addMagnetometer(1, {0, NaN, 0});
         },
         "input `nan` (addMagnetometer)."},
        {[](api::InternalAPI &s) {
             s.addMagnetometer(NaN, {0, 0, 0});
         },
         "input `nan` (addMagnetometer)."},
        {[](api::InternalAPI &s) {
             s.addWorldMagneticField(1, {0, 0, 2e20});
         },
         "large floating point input"},
        {[](api::InternalAPI &s) {
             s.addAcc(1, {0, 0, NaN});
         },
         "input `nan` (addAcc)."},
        {[](api::InternalAPI &s) {
             s.addGyro(INFINITY, {0, 0, 0});
         },
         "input `inf` (addGyro)."},
        {[](api::InternalAPI &s) { s.addSpeed(1, 1, NaN); }, "(addSpeed)."},
        {[](api::InternalAPI &s) { s.addSpeed(1, 1, -0.1); }, "Got negative speed variance `-0.100000` (addSpeed)."},
        {[&](api::InternalAPI &s) {
             s.addVelocity(1, {0, 0, 2e21}, IDENTITY);
         },
         "(addVelocity)."},
        {[&](api::InternalAPI &s) {
             s.addVelocity(1, {0, 0, 0}, zero);
         },
         "zero or negative determinant"},
        {[&](api::InternalAPI &s) {
             s.addVelocity(1, {0, 0, 0}, skew);
         },
         "not symmetric"},
        {[&](api::InternalAPI &s) {
             // The error names addGlobalPose and not addGnss: a GNSS fix is checked under the name
             // of the general pose input.
             s.addGnss(1, {NaN, 0, 0}, IDENTITY);
         },
         "(addGlobalPose)."},
        {[&](api::InternalAPI &s) {
             s.addGnss(1, {60, 24, 0}, skew);
         },
         "not symmetric"},
        {[&](api::InternalAPI &s) {
             s.addAbsolutePose({1, {0, 0, 0}, {0, 0, 0, 1}}, IDENTITY, NaN);
         },
         "(addAbsolutePose)."},
        {[&](api::InternalAPI &s) {
             s.addAbsolutePose({1, {0, 0, 0}, {0, 0, 0, 1}}, zero, 1);
         },
         "determinant"},
        {[](api::InternalAPI &s) {
             // The first vector is fine; a NaN in the second alone must be enough to refuse the
             // whole call.
             s.addFrameCameraRaysTo3D(1, {{{0, 0, 1}, {0, NaN, 0}}}, 0);
         },
         "(addFrameCameraRaysTo3D)."},
        {[](api::InternalAPI &s) {
             s.addFrameCameraRaysToWgs(1, {{{0, 0, 1}, {0, 0, 3e20}}}, 0);
         },
         "(addFrameCameraRaysToWgs)."},
    };
    for (const Case &c : cases) {
        // A fresh session for each case, with both doubles present but nothing expected of them,
        // so a call to either before the error is thrown fails the test.
        Session s(true);
        EXPECT_THAT(errorOf([&] { c.input(*s.session); }), HasSubstr(c.message)) << c.message;
    }
}

TEST(SensorInputs, SizeBoundIsStrictAndNamesTheInput) {
    Session s(true);
    // As a double, 1e20f is 100000002004087734272. A limit of 1e20 therefore lets it through only
    // when the comparison is made in single precision.
    EXPECT_CALL(s.recorder(), recordAltitude(1.0, 1e20f));
    EXPECT_CALL(s.control(), addAltitude(1.0, 1e20f));
    s.session->addAltitude(1.0, 1e20f);
    // Here the time is too large and the altitude is fine, so the time is limited as well and
    // reported under the same input name.
    const std::string error = errorOf([&] { s.session->addAltitude(1e21, 0.0f); });
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The digits in between are left out of the comparison.
    EXPECT_EQ(error.rfind("Orvanta error: Got unexpectedly large floating point input `", 0), 0u) << error;
    EXPECT_THAT(error, testing::EndsWith("` (addAltitude)."));
}

TEST(SensorInputs, CovarianceSymmetryTolerance) {
    Session s(false);
    // The mirrored entries differ by 1e-6, under the tolerance of 2.000001 * 1e-6, so the matrix
    // has to be accepted and passed on.
    const orvanta::Matrix3d nearlySymmetric{{{2, 2.000001, 0}, {2, 3, 0}, {0, 0, 2}}};
    EXPECT_CALL(s.control(), addVelocity(1.0, _, _));
    s.session->addVelocity(1.0, {0, 0, 0}, nearlySymmetric);
}

TEST(SensorInputs, SwitchedOffInputsAreOnlyRecorded) {
    struct Case {
        const char *what;
        // Applied to the parameters before the session is created. The magnetometer and the world
        // magnetic field share one switch, as do external global poses and absolute poses.
        std::function<void(odometry::ParametersCore &)> switchOff;
        // Sets the one call that is allowed. The control gets no expectation, so passing the input
        // on would fail the test.
        std::function<void(Session &)> expectRecord;
        std::function<void(api::InternalAPI &)> input;
    };
    const orvanta::Vector3d v{1, 2, 3};
    const std::vector<Case> cases = {
        {"barometer", [](auto &c) { c.useBarometer = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordBarometer(_, _, _)); },
         [](api::InternalAPI &s) { s.addBarometer(1, 1000, 0); }},
        {"magnetometer", [](auto &c) { c.useMagnetometer = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordMagnetometer(_, _)); },
         [&](api::InternalAPI &s) { s.addMagnetometer(1, v); }},
        {"world magnetic field", [](auto &c) { c.useMagnetometer = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordWorldMagneticField(_, _)); },
         [&](api::InternalAPI &s) { s.addWorldMagneticField(1, v); }},
        {"altitude", [](auto &c) { c.useAltitude = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordAltitude(_, _)); },
         [](api::InternalAPI &s) { s.addAltitude(1, 2); }},
        {"heading", [](auto &c) { c.useHeading = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordHeading(_, _)); },
         [](api::InternalAPI &s) { s.addHeading(1, 2); }},
        {"velocity", [](auto &c) { c.useVelocity = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordVelocity(_, _, _)); },
         [&](api::InternalAPI &s) { s.addVelocity(1, v, IDENTITY); }},
        {"speed", [](auto &c) { c.useSpeed = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordSpeed(_, _, _)); },
         [](api::InternalAPI &s) { s.addSpeed(1, 2, 3); }},
        {"GNSS", [](auto &c) { c.useGnss = false; }, [](Session &s) { EXPECT_CALL(s.recorder(), recordGlobalPose(_)); },
         [](api::InternalAPI &s) {
             s.addGnss(1, {60, 24, 10}, IDENTITY);
         }},
        {"external global pose", [](auto &c) { c.useExternalPose = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordGlobalPose(_)); },
         [](api::InternalAPI &s) {
             orvanta::InputGlobalPose pose;
             pose.positionCovariance = IDENTITY;
             // Kind 1 marks an external pose, so useExternalPose governs it and not useGnss.
             pose.kind = 1;
             s.addGlobalPose(pose);
         }},
        {"absolute pose", [](auto &c) { c.useExternalPose = false; },
         [](Session &s) { EXPECT_CALL(s.recorder(), recordExternalPose(_, _, _)); },
         [](api::InternalAPI &s) {
             s.addAbsolutePose({1, {0, 0, 0}, {0, 0, 0, 1}}, IDENTITY, 0.1);
         }},
        {"camera rays", [](auto &) {},
         [](Session &s) {
             // The element type is spelled out because recordVps is overloaded. This case switches
             // nothing off: camera rays stay out of the control unless useVps is set.
             EXPECT_CALL(s.recorder(),
                         recordVps(1.0, testing::A<const std::vector<orvanta::CameraRayTo3DMatch> &>(), 2));
         },
         [](api::InternalAPI &s) {
             s.addFrameCameraRaysTo3D(1, {{{0, 0, 1}, {1, 2, 3}}}, 2);
         }},
    };
    for (const Case &c : cases) {
        Session s(true, [&](api::InternalAPI::DebugParameters &d) { c.switchOff(d.parameters.core); });
        c.expectRecord(s);
        c.input(*s.session);
        // Verifies the record call at once instead of at the mock's destruction. It also clears
        // the expectation, so a further recorder call during shutdown would be unexpected.
        testing::Mock::VerifyAndClearExpectations(s.doubles.recorder);
    }
}

TEST(SensorInputs, RecordingOnlyRecordsEverythingButLidarAndPassesNothingOn) {
    Session s(true, recordingOnly);
    // This mode builds no control at all, so the inputs below must work without one.
    ASSERT_EQ(s.doubles.control, nullptr);
    auto &recorder = s.recorder();
    const orvanta::Vector3d v{1, 2, 3};
    EXPECT_CALL(recorder, recordAcc(_, _));
    EXPECT_CALL(recorder, recordGyro(_, _));
    EXPECT_CALL(recorder, recordBarometer(_, _, _));
    EXPECT_CALL(recorder, recordMagnetometer(_, _));
    EXPECT_CALL(recorder, recordWorldMagneticField(_, _));
    EXPECT_CALL(recorder, recordAltitude(_, _));
    EXPECT_CALL(recorder, recordHeading(_, _));
    // Comes from addGnss, which has no record call of its own; in the same way recordJson is
    // reached through addTrigger.
    EXPECT_CALL(recorder, recordGlobalPose(_));
    EXPECT_CALL(recorder, recordJson(_));
    // The second call comes from the pose with the all-zero quaternion near the end: it is
    // recorded even though it is then discarded with a warning.
    EXPECT_CALL(recorder, recordExternalPose(_, _, _)).Times(2);
    EXPECT_CALL(recorder, recordVelocity(_, _, _));
    EXPECT_CALL(recorder, recordSpeed(_, _, _));
    s.session->addAcc(1, v);
    s.session->addGyro(1, v);
    s.session->addBarometer(1, 1000, 300);
    s.session->addMagnetometer(1, v);
    s.session->addWorldMagneticField(1, v);
    s.session->addAltitude(1, 1);
    s.session->addHeading(1, 1);
    s.session->addGnss(1, {60, 24, 0}, IDENTITY);
    s.session->addTrigger(1, 3);
    s.session->addAbsolutePose({1, {0, 0, 0}, {0, 0, 0, 1}}, IDENTITY, 0.1);
    s.session->addVelocity(1, v, IDENTITY);
    s.session->addSpeed(1, 1, 1);
    // Nothing is expected for lidar, so a record call would fail on the strict recorder. The null
    // debug interface must likewise be accepted without an error.
    s.session->addLidar(util::LidarSample{});
    s.session->connectDebugAPI(nullptr);

    testing::internal::CaptureStderr();
    s.session->addAbsolutePose({1, {0, 0, 0}, {0, 0, 0, 0}}, IDENTITY, 0.1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Discarding absolute pose"));
    EXPECT_FALSE(s.session->hasOutput());
}

TEST(SensorInputs, InputsAfterTheControlIsGoneFail) {
    // No recording and no control: creating the session succeeds, and the failure comes only with
    // the first input.
    Session missing(false, {}, false);
    api::InternalAPI &session = *missing.session;
    const orvanta::Vector3d v{1, 2, 3};
    EXPECT_EQ(errorOf([&] { session.addAcc(1, v); }), "Orvanta error: input after GL cleanup");
    EXPECT_EQ(errorOf([&] { session.addGyro(1, v); }), "Orvanta error: input after GL cleanup");
    EXPECT_EQ(errorOf([&] { session.addBarometer(1, 1000, 0); }), "Orvanta error: input after GL cleanup");
    EXPECT_EQ(errorOf([&] { session.addMagnetometer(1, v); }), "Orvanta error: input after GL cleanup");
    // Pose inputs and the debug interface report the missing control with codes of their own,
    // unlike the sensor inputs above.
    EXPECT_EQ(errorOf([&] { session.addGnss(1, {60, 24, 0}, IDENTITY); }), "Orvanta error: x:1543");
    odometry::DebugAPI debug;
    EXPECT_EQ(errorOf([&] { session.connectDebugAPI(&debug); }), "Orvanta error: x:1228");
}

// Orientation and position are compared with plain equality and no tolerance, so expected values
// must come through the session's conversion exactly.
MATCHER_P4(PoseSample, kind, orientation, hasWgs, position, "") {
    return arg.kind == kind && arg.orientation == orientation && arg.hasWgs == hasWgs && arg.position == position;
}

TEST(GlobalPoses, SamplesCarryKindOrientationAndCoordinates) {
    Session s(false);
    // Four zeros stand for no orientation. A usable quaternion has norm 1, so the two can't be
    // confused.
    const Eigen::Vector4d none = Eigen::Vector4d::Zero();
    // The interface puts the scalar last and the control expects it first: {0.8, 0, 0, 0.6} given
    // below arrives as (0.6, 0.8, 0, 0).
    const Eigen::Vector4d scalarFirst(0.6, 0.8, 0, 0);
    {
        InSequence order;
        // A GNSS fix brings no orientation, so the quaternion is zero and its variance -1. Samples
        // given in WGS coordinates carry the hasWgs flag and a zero local position.
        EXPECT_CALL(s.control(),
                    addPoseSample(AllOf(PoseSample(slam::PoseSample::GNSS, none, true, Eigen::Vector3d(0, 0, 0)),
                                        Field(&slam::PoseSampleMaybeWgs::orientationVariance, -1.0),
                                        Field(&slam::PoseSampleMaybeWgs::time, 1.0))));
        EXPECT_CALL(s.control(),
                    addPoseSample(PoseSample(slam::PoseSample::EXTERNAL, scalarFirst, true, Eigen::Vector3d(0, 0, 0))));
        // An absolute pose is given in local coordinates, so its position passes through unchanged
        // and the WGS flag stays off.
        EXPECT_CALL(s.control(), addPoseSample(PoseSample(slam::PoseSample::EXTERNAL, scalarFirst, false,
                                                          Eigen::Vector3d(4, 5, 6))));
    }
    s.session->addGnss(1.0, {60.1, 24.9, 12}, IDENTITY);
    orvanta::InputGlobalPose external;
    external.time = 2.0;
    external.coordinates = {60.1, 24.9, 12};
    external.positionCovariance = IDENTITY;
    external.orientation = {0.8, 0, 0, 0.6};
    external.kind = 1;
    s.session->addGlobalPose(external);
    s.session->addAbsolutePose({3.0, {4, 5, 6}, {0.8, 0, 0, 0.6}}, IDENTITY, 0.1);
}

TEST(GlobalPoses, OrientationIsDroppedWhenNotUsed) {
    Session s(false,
              [](api::InternalAPI::DebugParameters &d) { d.parameters.core.useExternalPoseOrientation = false; });
    const Eigen::Vector4d none = Eigen::Vector4d::Zero();
    // Both inputs below bring the orientation {0, 0, 0, 1}, but the samples must carry zeros while
    // kind and position are kept. addGlobalPoseWgs yields a GNSS sample, not an external one.
    EXPECT_CALL(s.control(), addPoseSample(PoseSample(slam::PoseSample::GNSS, none, true, Eigen::Vector3d(0, 0, 0))));
    EXPECT_CALL(s.control(),
                addPoseSample(PoseSample(slam::PoseSample::EXTERNAL, none, false, Eigen::Vector3d(1, 2, 3))));
    s.session->addGlobalPoseWgs(1.0, {60, 24, 0}, {0, 0, 0, 1}, IDENTITY, 0.1);
    s.session->addAbsolutePose({1.0, {1, 2, 3}, {0, 0, 0, 1}}, IDENTITY, 0.1);
}

TEST(GlobalPoses, InvalidOrientationIsRecordedThenDiscardedWithAWarning) {
    Session s(true);
    // The recorder alone has an expectation, so the pose must be dropped before it reaches the
    // strict control.
    EXPECT_CALL(s.recorder(), recordGlobalPose(_));
    orvanta::InputGlobalPose pose;
    pose.positionCovariance = IDENTITY;
    // The norm is 2 where 1 is required. The quaternion is not rescaled; the whole pose is
    // discarded, position included.
    pose.orientation = {0, 0, 0, 2};
    testing::internal::CaptureStderr();
    s.session->addGlobalPose(pose);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Discarding global pose with invalid quaternion [0.000, 0.000 0.000 2.000], norm 2.000 "
              "(should be 1)\n");
}

TEST(GlobalPoses, RecordOnlyKindIsRecordedAndUnknownKindsAreRejected) {
    Session s(true);
    orvanta::InputGlobalPose pose;
    pose.positionCovariance = IDENTITY;
    // Kind 2 goes to the recorder and stops there, as the control expects nothing.
    pose.kind = 2;
    EXPECT_CALL(s.recorder(), recordGlobalPose(Field(&orvanta::InputGlobalPose::kind, 2)));
    s.session->addGlobalPose(pose);
    // These lie on either side of the accepted kinds. The recorder expects kind 2 only, so
    // recording one of them before the error would fail as well.
    for (int kind : {3, -1}) {
        pose.kind = kind;
        EXPECT_THAT(errorOf([&] { s.session->addGlobalPose(pose); }), HasSubstr("Unknown global pose kind"));
    }
}

TEST(SensorInputs, HeadingWithoutForwardAxisWarnsOnceAndIsDropped) {
    // Not exactly zero but far too short to give a direction, so the test for a missing axis needs
    // a threshold and not a comparison with 0.
    Session s(false, [](api::InternalAPI::DebugParameters &d) { d.parameters.imuForward = {1e-13, 0, 0}; });
    testing::internal::CaptureStderr();
    // Three inputs and one warning: the captured text is compared whole, so a repeated warning
    // would fail.
    for (int i = 0; i < 3; ++i) s.session->addHeading(i, 10.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!\n");
}

TEST(SensorInputs, BarometerTemperature) {
    struct Case {
        double configured;
        double given;
        std::optional<double> passed;
    };
    // A configured temperature wins, 300 over a given 280. With 0 configured the given value is
    // used if positive, while 0 and -5 become an empty optional, so the control never sees them as
    // temperatures.
    for (const Case &c : std::vector<Case>{
             {0, 0, std::nullopt}, {0, -5, std::nullopt}, {0, 280, 280.0}, {300, 0, 300.0}, {300, 280, 300.0}}) {
        Session s(false,
                  [&](api::InternalAPI::DebugParameters &d) { d.parameters.core.barometerTemperature = c.configured; });
        EXPECT_CALL(s.control(), addBarometer(1.0, 1000.0, c.passed));
        s.session->addBarometer(1.0, 1000.0, c.given);
    }
}

TEST(SensorInputs, CameraRaysReachTheControlOnlyWhenSwitchedOn) {
    Session s(false, [](api::InternalAPI::DebugParameters &d) { d.parameters.core.useVps = true; });
    // Both rays must arrive together in one sample, in the WGS list, with the 3D list left empty.
    EXPECT_CALL(s.control(),
                addVpsSample(AllOf(Field(&odometry::VpsSample::cameraIndex, 1), Field(&odometry::VpsSample::time, 2.0),
                                   Field(&odometry::VpsSample::matchesTo3D, testing::SizeIs(0)),
                                   Field(&odometry::VpsSample::matchesToWgs, testing::SizeIs(2)))));
    s.session->addFrameCameraRaysToWgs(2.0, {{{0, 0, 1}, {60, 24, 0}}, {{0, 1, 0}, {60, 24, 1}}}, 1);
}

TEST(SensorInputs, LidarSamplesAreCopiedIntoThePool) {
    Session off(false);
    // Lidar is off unless useLidar is set, so this sample must be dropped; the strict control
    // would fail on it.
    off.session->addLidar(util::LidarSample{});

    Session s(false, [](api::InternalAPI::DebugParameters &d) { d.parameters.core.useLidar = true; });
    std::shared_ptr<util::LidarSample> received;
    // Saving the argument copies the shared pointer, which keeps the sample alive after the call
    // so that its fields can be read.
    EXPECT_CALL(s.control(), addLidar(_)).WillOnce(testing::SaveArg<0>(&received));
    util::LidarSample sample;
    sample.kind = 2;
    sample.time = 4.5;
    s.session->addLidar(sample);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->kind, 2);
    EXPECT_EQ(received->time, 4.5);
    // The cast reaches the implementation's own pool. Its size is read while received still holds
    // a sample and must be 5 at that point.
    EXPECT_EQ(dynamic_cast<api::InternalAPIImplementation &>(*s.session).lidarSamplePool.size(), 5u);
}

TEST(SensorInputs, DebugInterfaceIsHandedToTheControl) {
    Session s(false);
    odometry::DebugAPI debug;
    // Ref compares addresses, so the control has to get this very object and not a copy.
    EXPECT_CALL(s.control(), connectDebugAPI(testing::Ref(debug)));
    s.session->connectDebugAPI(&debug);
    // The session keeps the pointer for itself as well, besides handing the object on.
    EXPECT_EQ(dynamic_cast<api::InternalAPIImplementation &>(*s.session).debugApi, &debug);
}

TEST(SensorInputs, NoVisualizationTypeIsAvailable) {
    Session s(false);
    EXPECT_EQ(errorOf([&] { s.session->visualization("tracking"); }),
              "Orvanta error: Unsupported visualization type: tracking.");
}

TEST(RecordingInputs, FramesAndJsonPassToTheRecorder) {
    Session s(true);
    auto bitmap = util::Bitmap::createWithType(4, 3, 1, util::Bitmap::DataType::UINT8);
    // The call below gives 500 and 600, and only the 500 is recorded, as both the x and the y
    // focal length. The -1 entries stand where no principal point was given.
    const recorder::Intrinsics focalOnly{500, 500, -1, -1};
    // Matches field by field. Used inside Pointee it looks through the pointer while the call
    // runs, so the intrinsics need not outlive it.
    auto sameIntrinsics = [](const recorder::Intrinsics &i) {
        return AllOf(Field(&recorder::Intrinsics::focalLengthX, i.focalLengthX),
                     Field(&recorder::Intrinsics::focalLengthY, i.focalLengthY),
                     Field(&recorder::Intrinsics::principalPointX, i.principalPointX),
                     Field(&recorder::Intrinsics::principalPointY, i.principalPointY));
    };
    {
        InSequence order;
        // The pixel pointer is compared by address, so the recorder must get the bitmap's own data
        // and not a copy. The 30.0 is supplied by the session; the call does not pass it.
        EXPECT_CALL(s.recorder(), recordMonoFrame(1.0, 4, 3, bitmap->getConstData(), Pointee(sameIntrinsics(focalOnly)),
                                                  orvanta::ColorFormat::GRAY, 30.0));
        // Without a bitmap the frame is still recorded, with size 0 by 0 and no pixels.
        EXPECT_CALL(s.recorder(), recordMonoFrame(2.0, 0, 0, nullptr, _, _, 30.0));
        EXPECT_CALL(s.recorder(), recordJsonString("{\"a\": 1}"));
        EXPECT_CALL(s.recorder(), recordJson(nlohmann::json{{"b", 2}}));
    }
    api::InternalAPI &session = *s.session;
    session.recordFramesWithFocalLengths(1.0, 1.0, 500, 600, 7, 0, bitmap.get(), nullptr);
    const api::CameraParameters parameters;
    session.recordFramesWithParameters(2.0, 2.0, &parameters, nullptr, 8, 0, nullptr, nullptr);
    session.recordJsonString("{\"a\": 1}");
    session.recordJson(nlohmann::json{{"b", 2}});
    // A bitmap without parameters for its camera is refused, and the strict recorder shows that
    // nothing was recorded for it.
    EXPECT_EQ(
        errorOf([&] { session.recordFramesWithParameters(3.0, 3.0, nullptr, nullptr, 9, 0, bitmap.get(), nullptr); }),
        "Orvanta error: x:1837");
}

TEST(RecordingInputs, WithoutARecorder) {
    Session s(false);
    auto bitmap = util::Bitmap::createWithType(4, 3, 1, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(errorOf([&] { s.session->recordFramesWithFocalLengths(1, 1, 500, 500, 1, 0, bitmap.get(), nullptr); }),
              "Orvanta error: x:1826");
    // Unlike frames, JSON without a recorder is quietly ignored: these two calls only have to
    // return.
    s.session->recordJson(nlohmann::json{{"b", 2}});
    s.session->recordJsonString("{}");
}

} // namespace
