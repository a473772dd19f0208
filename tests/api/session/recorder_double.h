/*
 * Gives tests a recorder that stores nothing and lets them state which recording calls must arrive
 * and with what arguments. MockRecorder overrides the recorder interface with gmock methods, and
 * StrictRecorder wraps it so that an unexpected call fails the test. Expectations have to be set
 * before the code under test runs; gmock verifies them when the mock is destroyed or when asked
 * to. Constructors and destructors are only declared here, so a test must also link their
 * definitions.
 */
#ifndef ORVANTA_TESTS_SESSION_RECORDER_DOUBLE_H
#define ORVANTA_TESTS_SESSION_RECORDER_DOUBLE_H

#include "recorder/recorder.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

// The constructor and destructor are defined in session_doubles.cpp, which
// thereby holds the class's virtual table: the mock methods' templates are
// compiled there once rather than in every test file that sets expectations.
class MockRecorder : public recorder::Recorder {
public:
    MockRecorder();
    ~MockRecorder() override;

    MOCK_METHOD(void, recordAcc, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, recordGyro, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, recordMagnetometer, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, recordWorldMagneticField, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, recordGlobalPose, (const orvanta::InputGlobalPose &), (override));
    MOCK_METHOD(void, recordAltitude, (double, float), (override));
    MOCK_METHOD(void, recordHeading, (double, float), (override));
    // The two overloads differ only in the element type of the vector. A bare wildcard in that
    // place is ambiguous, so an expectation has to name the type, for example with testing::A.
    MOCK_METHOD(void, recordVps, (double, const std::vector<orvanta::CameraRayToWgsMatch> &, int), (override));
    MOCK_METHOD(void, recordVps, (double, const std::vector<orvanta::CameraRayTo3DMatch> &, int), (override));
    MOCK_METHOD(void, recordBarometer, (double, double, std::optional<double>), (override));
    // Shares its name with the overload below that also takes features. The number of arguments
    // tells them apart, seven here and nine there, so an expectation must give a matcher for each
    // argument.
    MOCK_METHOD(void, recordMonoFrame,
                (double, int, int, const std::uint8_t *, const recorder::Intrinsics *, orvanta::ColorFormat, double),
                (override));
    MOCK_METHOD(void, recordStereoFrame,
                (double, int, int, const std::uint8_t *, const std::uint8_t *, const recorder::Intrinsics *,
                 const recorder::Intrinsics *, orvanta::ColorFormat, double),
                (override));
    MOCK_METHOD(void, recordMonoFrame,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, const std::uint8_t *,
                 const recorder::Intrinsics *, orvanta::ColorFormat, double),
                (override));
    // The features arrive as a pointer and a count, and gmock does not copy what a pointer refers
    // to. A test that cares about the contents has to read them during the call, in a matcher or
    // an action.
    MOCK_METHOD(void, recordMonoFeatures, (double, int, int, const orvanta::MonocularFeature *, std::size_t),
                (override));
    MOCK_METHOD(void, recordStereoFeatures, (double, int, int, const orvanta::StereoFeature *, std::size_t),
                (override));
    MOCK_METHOD(void, recordStereoDepthFeatures,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, const std::uint8_t *,
                 orvanta::ColorFormat, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat, double,
                 double),
                (override));
    // Thirteen arguments, within the fifteen that MOCK_METHOD accepts; the method below has
    // seventeen and is therefore overridden by hand.
    MOCK_METHOD(void, recordUnalignedStereoDepth,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, int, int, const std::uint8_t *,
                 orvanta::ColorFormat, double, const std::uint8_t *, orvanta::ColorFormat, double),
                (override));
    // More arguments than a mock method takes; the session never calls it.
    void recordDualStereoDepthFrame(double, int, int, const orvanta::MonocularFeature *,
                                    const orvanta::MonocularFeature *, std::size_t, std::size_t, const std::uint8_t *,
                                    const std::uint8_t *, orvanta::ColorFormat, const std::uint8_t *,
                                    const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
                                    orvanta::ColorFormat, double, double) override {}
    MOCK_METHOD(void, recordRGBDFrame,
                (double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat,
                 orvanta::ColorFormat, double, double, bool),
                (override));
    MOCK_METHOD(void, recordFrameSet, (const orvanta::InputFrameSet &, double), (override));
    MOCK_METHOD(void, recordVioOutput, (const std::shared_ptr<const orvanta::VioOutput> &), (override));
    MOCK_METHOD(void, recordPose, (std::string, orvanta::Pose), (override));
    MOCK_METHOD(void, recordPoseWgs,
                (std::string, double, const orvanta::WgsCoordinates &, const orvanta::Quaternion &), (override));
    MOCK_METHOD(void, recordExternalPose, (const orvanta::Pose &, const Matrix3d &, double), (override));
    MOCK_METHOD(void, recordVelocity, (double, const orvanta::Vector3d &, const Matrix3d &), (override));
    MOCK_METHOD(void, recordSpeed, (double, double, double), (override));
    MOCK_METHOD(void, recordJsonString, (const std::string &), (override));
    // Compared by value, so an expectation can spell out the object directly, and the order in
    // which its keys are written makes no difference.
    MOCK_METHOD(void, recordJson, (const nlohmann::json &), (override));
    MOCK_METHOD(void, recordCalibration, (const std::string &), (override));
    MOCK_METHOD(void, recordCalibrationJson, (const std::string &), (override));
    MOCK_METHOD(void, recordConfiguration, (const std::string &), (override));
    MOCK_METHOD(void, recordVioConfig, (const std::string &), (override));
    // The one mocked method that returns something. An expectation without an action yields a
    // default-constructed string, so a test that needs a failure text has to supply it.
    MOCK_METHOD(std::string, failure, (), (const, override));
};

// A recorder on which every call must be expected.
class StrictRecorder final : public testing::StrictMock<MockRecorder> {
public:
    // Strictness covers mocked methods only: a call to recordDualStereoDepthFrame would go
    // unnoticed. New mock methods belong in MockRecorder itself, since gmock promises strict
    // behaviour just for those declared directly in the wrapped class.
    StrictRecorder();
    ~StrictRecorder() override;
};

#endif
