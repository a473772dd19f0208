/*
 * Checks how api::resolveFrameIntrinsics settles one camera's intrinsics from the calibration, the
 * values given with the frame, the image size and a list of rotation codes. A value of -1 counts
 * as not set. A given focal length wins over the calibrated one and having neither is an error,
 * while an unset principal point falls back to the image centre.
 */
#include "api/inputs/frame_inputs_cameras.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

tracker::Camera::Parameters calibrated(double cx, double cy) {
    tracker::Camera::Parameters p;
    p.focalLengthX = 400;
    p.focalLengthY = 410;
    p.principalPointX = cx;
    p.principalPointY = cy;
    p.distortionCoefficients = {0.1, 0.2};
    return p;
}

const std::vector<std::int32_t> OFF{-1};

TEST(FrameIntrinsics, PrincipalPointFallsBackToCalibrationThenImageCentre) {
    struct Case {
        tracker::Camera::Parameters calibration;
        api::CameraParameters given;
        double fx, fy, cx, cy;
    };
    // Each coordinate falls back by itself: in the third row cx is unset and becomes 640 / 2 =
    // 320, while cy keeps the calibrated 250.
    const std::vector<Case> cases{
        {calibrated(300, 250), {500, 510, -1, -1}, 500, 510, 300, 250},
        {calibrated(-1, -1), {500, 510, -1, -1}, 500, 510, 320, 240},
        {calibrated(-1, 250), {-1, -1, -1, -1}, 400, 410, 320, 250},
        {calibrated(-1, -1), {-1, -1, 100, 110}, 400, 410, 100, 110},
    };
    for (const Case &c : cases) {
        const tracker::Camera::Parameters r = api::resolveFrameIntrinsics(c.calibration, c.given, 640, 480, 0, OFF);
        EXPECT_DOUBLE_EQ(r.focalLengthX, c.fx);
        EXPECT_DOUBLE_EQ(r.focalLengthY, c.fy);
        EXPECT_DOUBLE_EQ(r.principalPointX, c.cx);
        EXPECT_DOUBLE_EQ(r.principalPointY, c.cy);
        EXPECT_EQ(r.distortionCoefficients, (std::vector<double>{0.1, 0.2}));
    }
}

TEST(FrameIntrinsics, MissingFocalLengthFails) {
    tracker::Camera::Parameters none = calibrated(300, 250);
    // One unset focal length is enough to fail, though focalLengthX is still 400. The given 390
    // fills the gap in the last check.
    none.focalLengthY = -1;
    EXPECT_EQ(errorOf([&] { api::resolveFrameIntrinsics(none, {}, 640, 480, 0, OFF); }),
              "Orvanta error: No focal lengths found. Please provide values in calibration.json.");
    EXPECT_EQ(api::resolveFrameIntrinsics(none, {-1, 390, -1, -1}, 640, 480, 0, OFF).focalLengthY, 390);
}

TEST(FrameIntrinsics, RotationCodesTurnTheIntrinsics) {
    struct Case {
        int code;
        double fx, fy, cx, cy;
    };
    // Image 640 x 480, principal point (300, 250), focal lengths 400 and 410.
    const std::vector<Case> cases{
        {0, 400, 410, 300, 250},
        {1, 410, 400, 390, 300},
        {2, 400, 410, 340, 230},
        {3, 410, 400, 250, 180},
    };
    // Codes 1 and 3 swap the focal lengths. Code 2 keeps them and mirrors the point: 640 - 300 =
    // 340 and 480 - 250 = 230.
    for (const Case &c : cases) {
        const std::vector<std::int32_t> rotations{0, c.code};
        const auto r = api::resolveFrameIntrinsics(calibrated(300, 250), {}, 640, 480, 1, rotations);
        EXPECT_DOUBLE_EQ(r.focalLengthX, c.fx) << c.code;
        EXPECT_DOUBLE_EQ(r.focalLengthY, c.fy) << c.code;
        EXPECT_DOUBLE_EQ(r.principalPointX, c.cx) << c.code;
        EXPECT_DOUBLE_EQ(r.principalPointY, c.cy) << c.code;
    }
    const auto beyond = api::resolveFrameIntrinsics(calibrated(300, 250), {}, 640, 480, 2, {0, 1});
    EXPECT_DOUBLE_EQ(beyond.principalPointX, 300) << "cameras without a code stay as they are";
    // A -1 in the first entry switches rotation off for camera 1 too: its own code 1 would have
    // moved the point to 390.
    const auto off = api::resolveFrameIntrinsics(calibrated(300, 250), {}, 640, 480, 1, {-1, 1});
    EXPECT_DOUBLE_EQ(off.principalPointX, 300);
}

} // namespace
