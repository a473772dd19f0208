/*
 * Stands in for a real odometry session, so that code feeding one can be tested without any
 * estimation. Each override is generated by gmock: a test sets expectations on the calls, and a
 * call without one does nothing and returns. No output arises by itself, because the mocked
 * callback setter does not keep what it is given.
 */
#ifndef ORVANTA_TESTS_REPLAY_MOCK_VIO_H
#define ORVANTA_TESTS_REPLAY_MOCK_VIO_H

// A session that only records which inputs it was given.

#include "orvanta/input_frame.h"
#include "orvanta/vio.h"

#include <gmock/gmock.h>

namespace test {

// The override specifier on each method makes the build fail when a signature here drifts from the
// interface. Default arguments of the interface do not show up here: expectations name every
// parameter.
class MockVio : public orvanta::Vio {
public:
    using Callback = std::function<void(std::shared_ptr<const orvanta::VioOutput>)>;
    // A test that needs outputs has to save the callback in an action, for example with SaveArg,
    // and call it itself.
    MOCK_METHOD(void, setOutputCallback, (const Callback &), (override));
    MOCK_METHOD(void, addAcc, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, addGyro, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, addBarometer, (double, double, double), (override));
    MOCK_METHOD(void, addMagnetometer, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, addWorldMagneticField, (double, const orvanta::Vector3d &), (override));
    MOCK_METHOD(void, addAltitude, (double, float), (override));
    MOCK_METHOD(void, addHeading, (double, float), (override));
    MOCK_METHOD(void, addGlobalPoseWgs,
                (double, const orvanta::WgsCoordinates &, const orvanta::Quaternion &, const orvanta::Matrix3d &,
                 double),
                (override));
    MOCK_METHOD(void, addGnss, (double, const orvanta::WgsCoordinates &, const orvanta::Matrix3d &), (override));
    MOCK_METHOD(void, addGlobalPose, (const orvanta::InputGlobalPose &), (override));
    MOCK_METHOD(void, addFrameCameraRaysTo3D, (double, const std::vector<orvanta::CameraRayTo3DMatch> &, int),
                (override));
    MOCK_METHOD(void, addFrameCameraRaysToWgs, (double, const std::vector<orvanta::CameraRayToWgsMatch> &, int),
                (override));
    MOCK_METHOD(void, addTrigger, (double, int), (override));
    MOCK_METHOD(void, addAbsolutePose, (const orvanta::Pose &, const orvanta::Matrix3d &, double), (override));
    MOCK_METHOD(void, addVelocity, (double, const orvanta::Vector3d &, const orvanta::Matrix3d &), (override));
    // All three parameters have the same type, so the compiler cannot notice a swapped order; only
    // matchers on the values can.
    MOCK_METHOD(void, addSpeed, (double, double, double), (override));
    MOCK_METHOD(void, visualization, (const std::string &), (override));
    // A plain matcher on the feature pointer compares addresses. To check the features themselves,
    // pair the pointer with its count, as in With(Args<3, 4>(ElementsAre(...))), where 3 and 4 are
    // their zero-based positions.
    MOCK_METHOD(void, addMonoFeatureFrame,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, const std::uint8_t *,
                 orvanta::ColorFormat, int),
                (override));
    MOCK_METHOD(void, addMonoFeatures, (double, int, int, const orvanta::MonocularFeature *, std::size_t, int),
                (override));
    MOCK_METHOD(void, addMonoFrame, (double, int, int, const std::uint8_t *, orvanta::ColorFormat, int), (override));
    MOCK_METHOD(void, addStereoFeatureFrames,
                (double, int, int, const orvanta::StereoFeature *, std::size_t, const std::uint8_t *,
                 const std::uint8_t *, orvanta::ColorFormat, int),
                (override));
    MOCK_METHOD(void, addStereoFeatures, (double, int, int, const orvanta::StereoFeature *, std::size_t, int),
                (override));
    // The two image pointers share a type, so an expectation must tell them apart by position.
    MOCK_METHOD(void, addStereoFrame,
                (double, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat, int), (override));
    MOCK_METHOD(void, addFeaturesWithAlignedDepth,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, const std::uint8_t *,
                 orvanta::ColorFormat, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat, double, int),
                (override));
    MOCK_METHOD(void, addFeaturesWithUnalignedDepth,
                (double, int, int, const orvanta::MonocularFeature *, std::size_t, int, int, const std::uint8_t *,
                 orvanta::ColorFormat, double, const std::uint8_t *, orvanta::ColorFormat, int),
                (override));
    MOCK_METHOD(void, addAlignedRGBDFrame,
                (double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat,
                 orvanta::ColorFormat, double, int),
                (override));
    MOCK_METHOD(void, addRGBDFrame,
                (double, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat,
                 orvanta::ColorFormat, double, int),
                (override));
    MOCK_METHOD(void, addUnalignedRGBDFrame,
                (double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat,
                 orvanta::ColorFormat, double, int),
                (override));
    // gmock sees only the pointer, not a copy of the set behind it, so the contents are best
    // checked by a matcher or action while the call is running.
    MOCK_METHOD(void, addFrameSet, (const orvanta::InputFrameSet *), (override));
    MOCK_METHOD(void, recordJsonString, (const std::string &), (override));
};

} // namespace test

#endif
