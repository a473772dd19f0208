/*
 * Tests how a calibration view is built from per-camera data, image scales and odometry
 * parameters, and what it answers per frame. Parameters flow both ways: they steer the frame map
 * and image rotations, and building writes derived values such as the mean time shift back into
 * them. A small fixture therefore keeps the parameters next to the finished calibration, after
 * first letting each test adjust them. Errors are compared by full text, because the messages name
 * the frame, camera or field at fault.
 */
#include "api/records/calibration_view.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A valid camera that single tests then alter. The y focal length is 10 larger than x so that
// mixing up the two axes shows, and the principal point is the image centre.
api::CameraCalibration makeCamera(int width, int height, double focalLength = 800) {
    api::CameraCalibration camera;
    // The identity must come first, since the next line overwrites only the translation. The
    // offset is non-zero so that transforms are distinguishable from no transform at all.
    camera.imuToCamera.setIdentity();
    camera.imuToCamera.topRightCorner<3, 1>() << 0.1, -0.2, 0.3;
    camera.intrinsics.focalLengthX = focalLength;
    camera.intrinsics.focalLengthY = focalLength + 10;
    camera.intrinsics.principalPointX = width / 2.0;
    camera.intrinsics.principalPointY = height / 2.0;
    camera.imageWidth = width;
    camera.imageHeight = height;
    return camera;
}

// Owns the parameters because creating the calibration changes them and tests read the results
// afterwards.
struct View {
    odometry::Parameters parameters;
    std::unique_ptr<api::Calibration> calibration;

    View(const std::vector<api::CameraCalibration> &cameras, std::vector<double> scales = {},
         const std::function<void(odometry::Parameters &)> &configure = {}) {
        // No scales given means full size, with one entry of 1.0 per camera.
        if (scales.empty()) scales.assign(cameras.size(), 1.0);
        // Has to run before the calibration is created, which reads the frame map, rotations and
        // time settings at that point.
        if (configure) configure(parameters);
        calibration = api::Calibration::create(cameras, scales, parameters);
    }
};

// For setups that must be refused while being built; the view is discarded at once and only the
// error text is returned.
std::string buildError(const std::vector<api::CameraCalibration> &cameras,
                       const std::function<void(odometry::Parameters &)> &configure) {
    return errorOf([&] { View view(cameras, {}, configure); });
}

TEST(CalibrationView, IdentityFrameMapCoversEveryCameraAndNothingMore) {
    auto first = makeCamera(640, 480);
    auto second = makeCamera(640, 480);
    // Sets the second camera apart, so reading frame 1 proves which camera answered.
    second.imuToCamera(0, 3) = 5;
    View view({first, second});
    EXPECT_EQ(view.calibration->allFrameToCamera(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(view.calibration->extrinsics(1)(0, 3), 5);
    EXPECT_EQ(errorOf([&] { view.calibration->extrinsics(2); }),
              "Orvanta error: Cannot get extrinsics for frame 2 / 2.");
    EXPECT_EQ(errorOf([&] { view.calibration->camera(2); }), "Orvanta error: Cannot get camera for frame 2 / 2.");
}

TEST(CalibrationView, FrameMapFromParameters) {
    auto first = makeCamera(640, 480);
    auto second = makeCamera(320, 240);
    // Both frames point at camera 1, so frame 0 reports width 320 rather than the 640 of camera 0.
    // Bad indices, too high or negative, are refused at build time, not on first use.
    View view({first, second}, {}, [](odometry::Parameters &p) { p.core.frameToCameraInd = {1, 1}; });
    EXPECT_EQ(view.calibration->allFrameToCamera(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(view.calibration->camera(0).imageWidth, 320);
    EXPECT_EQ(buildError({first, second},
                         [](odometry::Parameters &p) {
                             p.core.frameToCameraInd = {0, 2};
                         }),
              "Orvanta error: Invalid index 2 in `frameToCameraInd`. Calibration has 2 cameras.");
    EXPECT_EQ(buildError({first, second}, [](odometry::Parameters &p) { p.core.frameToCameraInd = {-1}; }),
              "Orvanta error: Invalid index -1 in `frameToCameraInd`. Calibration has 2 cameras.");

    // A map explicitly set to empty is kept empty and not replaced by the identity map, hence the
    // "0 / 0" counts. Asking for a frame then fails, yet the resolution check lets unknown frames
    // pass.
    View empty({first, second}, {}, [](odometry::Parameters &p) { p.core.frameToCameraInd = {}; });
    EXPECT_EQ(errorOf([&] { empty.calibration->extrinsics(0); }),
              "Orvanta error: Cannot get extrinsics for frame 0 / 0.");
    EXPECT_EQ(errorOf([&] { empty.calibration->camera(0); }), "Orvanta error: Cannot get camera for frame 0 / 0.");
    EXPECT_EQ(errorOf([&] { empty.calibration->checkResolution(0, 1, 1); }), "<no exception>");
}

TEST(CalibrationView, InvalidIntrinsicsAreNamed) {
    struct Case {
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*spoil)(api::CameraCalibration &);
        const char *message;
    } cases[] = {
        {[](api::CameraCalibration &c) { c.intrinsics.focalLengthX = -2; },
         "Orvanta error: Camera 0 has invalid focalLengthX (-2.000000)"},
        // Left as the calibration reader leaves a field the file does not give.
        {[](api::CameraCalibration &c) {
             // The value is taken from a fresh object so that the test does not depend on how an
             // absent field is marked. An absent field gets a different message from a bad one.
             c.intrinsics.principalPointX = api::CameraCalibration().intrinsics.principalPointX;
         },
         "Orvanta error: Camera 0 has no principalPointX: the calibration must give it"},
        {[](api::CameraCalibration &c) {
             c.intrinsics.focalLengthY = api::CameraCalibration().intrinsics.focalLengthY;
         },
         "Orvanta error: Camera 0 has no focalLengthY: the calibration must give it"},
        {[](api::CameraCalibration &c) { c.intrinsics.focalLengthY = 0; },
         "Orvanta error: Camera 0 has invalid focalLengthY (0.000000)"},
        {[](api::CameraCalibration &c) { c.intrinsics.principalPointX = 0; },
         "Orvanta error: Camera 0 has invalid principalPointX (0.000000)"},
        {[](api::CameraCalibration &c) { c.intrinsics.principalPointY = std::nan(""); },
         "Orvanta error: Camera 0 has invalid principalPointY (nan)"},
        {[](api::CameraCalibration &c) { c.intrinsics.focalLengthX = 1e-320; },
         "Orvanta error: Camera 0 has invalid focalLengthX (0.000000)"},
    };
    for (const Case &c : cases) {
        // A new camera for each case, so one spoiled field cannot hide the next.
        auto camera = makeCamera(640, 480);
        c.spoil(camera);
        EXPECT_EQ(buildError({camera}, {}), c.message);
    }
}

TEST(CalibrationView, ScaledIntrinsicsAndResolutionCheck) {
    // At scale 0.5 the focal lengths 800 and 810 become 400 and 405, and the centre (640, 360)
    // becomes (320, 180).
    View half({makeCamera(1280, 720, 800)}, {0.5});
    auto camera = half.calibration->camera(0);
    EXPECT_DOUBLE_EQ(camera.intrinsics.focalLengthX, 400);
    EXPECT_DOUBLE_EQ(camera.intrinsics.focalLengthY, 405);
    EXPECT_DOUBLE_EQ(camera.intrinsics.principalPointX, 320);
    EXPECT_DOUBLE_EQ(camera.intrinsics.principalPointY, 180);
    // The height of 999 is wrong but accepted: only the width is compared, against the scaled
    // value of 640.
    EXPECT_EQ(errorOf([&] { half.calibration->checkResolution(0, 640, 999); }), "<no exception>");
    EXPECT_EQ(errorOf([&] { half.calibration->checkResolution(0, 1280, 720); }),
              "Orvanta error: Camera #0 frame resolution 1280x720 does not match scaled calibration.json "
              "inputWidth: 640.");
    EXPECT_EQ(errorOf([&] { half.calibration->checkResolution(5, 1, 1); }), "<no exception>");

    // 1000 / 3 is 333.33, so the check must tolerate rounding to a whole pixel.
    View third({makeCamera(1000, 600)}, {1.0 / 3.0});
    EXPECT_EQ(errorOf([&] { third.calibration->checkResolution(0, 333, 200); }), "<no exception>");

    auto unknownWidth = makeCamera(640, 480);
    // A width of -1 means the calibration gives none, and then every frame size passes.
    unknownWidth.imageWidth = -1;
    View unknown({unknownWidth});
    EXPECT_EQ(errorOf([&] { unknown.calibration->checkResolution(0, 123, 45); }), "<no exception>");
}

TEST(CalibrationView, ImageRotationTurnsTheCameraAboutItsAxis) {
    auto camera = makeCamera(640, 480);
    View rotated({camera}, {}, [](odometry::Parameters &p) { p.tracker.cameraRotations = {1}; });
    const Eigen::Vector4d imuPoint(0.7, -1.1, 2.5, 1);
    // With these numbers the point lies at (0.8, -1.3, 2.8) in the camera; code 1 maps it to (1.3,
    // 0.8, 2.8), a quarter turn about the optical axis with depth unchanged.
    const Eigen::Vector4d before = camera.imuToCamera * imuPoint;
    const Eigen::Vector4d after = rotated.calibration->extrinsics(0) * imuPoint;
    EXPECT_NEAR(after.x(), -before.y(), 1e-12);
    EXPECT_NEAR(after.y(), before.x(), 1e-12);
    EXPECT_NEAR(after.z(), before.z(), 1e-12);
    EXPECT_TRUE(rotated.calibration->camera(0).imuToCamera.isApprox(rotated.calibration->extrinsics(0)));
    // The rotated image is as wide as the original was high.
    EXPECT_EQ(errorOf([&] { rotated.calibration->checkResolution(0, 480, 640); }), "<no exception>");

    for (int code : {2, 3}) {
        View turned({camera}, {}, [code](odometry::Parameters &p) { p.tracker.cameraRotations = {code}; });
        const Eigen::Vector4d result = turned.calibration->extrinsics(0) * imuPoint;
        // Code 2 is a half turn, giving (-0.8, 1.3), and code 3 is the opposite quarter turn to
        // code 1, giving (-1.3, -0.8).
        const Eigen::Vector2d expected = code == 2 ? Eigen::Vector2d(-before.x(), -before.y())
                                                   : Eigen::Vector2d(before.y(), -before.x());
        EXPECT_TRUE(result.head<2>().isApprox(expected)) << code;
    }

    // A first element of -1 switches every rotation off.
    View off({camera, camera}, {}, [](odometry::Parameters &p) { p.tracker.cameraRotations = {-1, 1}; });
    // Looks at the second camera, whose own entry asks for a quarter turn, to show that the
    // leading -1 overrides it.
    EXPECT_TRUE(off.calibration->extrinsics(1).isApprox(camera.imuToCamera));
}

TEST(CalibrationView, FirstCameraAsOutputTakesTheUnrotatedTransform) {
    auto camera = makeCamera(640, 480);
    // Asks for both settings together, since only a rotated camera can tell whether the output
    // transform was taken before or after the turn.
    View view({camera}, {}, [](odometry::Parameters &p) {
        p.core.outputCameraPose = true;
        p.tracker.cameraRotations = {1};
    });
    // The parameter is a flat list of numbers stored column by column, the default layout of the
    // mapped type.
    Eigen::Matrix4d imuToOutput = Eigen::Map<const Eigen::Matrix4d>(view.parameters.imuToOutput.data());
    EXPECT_TRUE(imuToOutput.isApprox(camera.imuToCamera));
    EXPECT_FALSE(view.calibration->extrinsics(0).isApprox(camera.imuToCamera));
}

TEST(CalibrationView, TimeShiftIsTheCameraMeanUnlessConfigured) {
    auto first = makeCamera(640, 480);
    auto second = makeCamera(640, 480);
    first.imuToCameraShiftSeconds = 0.01;
    second.imuToCameraShiftSeconds = 0.03;
    // (0.01 + 0.03) / 2 = 0.02 is written to the parameters. A value configured beforehand wins
    // and the cameras' shifts are then not averaged in.
    View mean({first, second});
    EXPECT_DOUBLE_EQ(mean.parameters.core.imuToCameraShiftSeconds, 0.02);
    View configured({first, second}, {}, [](odometry::Parameters &p) { p.core.imuToCameraShiftSeconds = 0.005; });
    EXPECT_DOUBLE_EQ(configured.parameters.core.imuToCameraShiftSeconds, 0.005);
}

TEST(CalibrationView, RollTimeIsTheCameraMeanUnlessConfigured) {
    auto rolling = makeCamera(640, 480);
    auto global = makeCamera(640, 480);
    rolling.shutterRollTimeSeconds = 0.03;
    // The global shutter camera counts as zero in the mean: (0.03 + 0) / 2 = 0.015, not 0.03.
    View mean({rolling, global});
    EXPECT_DOUBLE_EQ(mean.parameters.core.rollingShutterTime, 0.015);
    View configured({rolling, global}, {}, [](odometry::Parameters &p) { p.core.rollingShutterTime = 0.005; });
    EXPECT_DOUBLE_EQ(configured.parameters.core.rollingShutterTime, 0.005);
    View none({global, global});
    EXPECT_EQ(none.parameters.core.rollingShutterTime, 0.0);
}

TEST(CalibrationView, RollingShuttersFollowTheCameras) {
    auto first = makeCamera(640, 480);
    first.shutterRollTimeSeconds = 0.02;
    first.rollingShutterLeftToRight = true;
    View view({first, makeCamera(640, 480)});
    // The averaged roll time does not replace the per-camera values, which stay in camera order
    // with their own read-out direction.
    const auto &shutters = view.calibration->allRollingShutters();
    ASSERT_EQ(shutters.size(), 2u);
    EXPECT_DOUBLE_EQ(shutters[0].shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(shutters[0].rollingShutterLeftToRight);
    EXPECT_DOUBLE_EQ(shutters[1].shutterRollTimeSeconds, 0.0);
    EXPECT_EQ(view.calibration->allExtrinsics().size(), 2u);
}

} // namespace
