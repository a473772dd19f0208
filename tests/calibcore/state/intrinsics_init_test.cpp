/*
 * Covers the ways in which cameras get their starting intrinsics: from lines of corners in one
 * image, from homographies of several views, or from a base calibration. The first two yield the
 * four pinhole values, which then seed the chosen camera model. A completion step follows that
 * clears inactive parameters and sets the resolutions. Corners come from projecting the target
 * through known cameras, so the estimates can be compared with the true focal lengths.
 */
#include "calibration/init/intrinsics_init.h"

#include "state_fixtures.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

using calibcore::CameraVariant;

TEST(IntrinsicsInit, PinholeValuesSeedEveryModel) {
    const Eigen::Vector4d pinhole(400, 410, 320, 240);
    // Each case lists the values expected after fx, fy, cx and cy, so it also fixes the parameter
    // count: ucm ends up with 5 values and kb18 with 22.
    const std::vector<std::pair<std::string, std::vector<double>>> cases = {
        {"eucm", {0.5, 1.0}},
        {"ds", {0.0, 0.5}},
        {"kb4", {0, 0, 0, 0}},
        {"kb18", std::vector<double>(18, 0.01)},
        {"ucm", {0.5}},
        {"pinhole", {}},
        {"opencv", std::vector<double>(8, 0.0)},
    };
    for (const auto &[name, rest] : cases) {
        SCOPED_TRACE(name);
        calibcore::CameraEntry entry = calibcore::cameraTypeFromName(name);
        // Leftovers of an earlier model must not survive.
        calibcore::cameraApplyInc(entry.camera, Eigen::VectorXd::Constant(calibcore::cameraParamCount(entry), 0.3));
        calibcore::setIntrinsicsFromPinhole(entry.camera, pinhole);
        Eigen::VectorXd expected(4 + rest.size());
        expected.head<4>() = pinhole;
        for (std::size_t i = 0; i < rest.size(); ++i) expected[Eigen::Index(4 + i)] = rest[i];
        EXPECT_EQ(calibcore::cameraParams(entry), expected);
        // This limit is stored beside the twelve parameters, so the comparison above cannot notice
        // a leftover value.
        if (name == "opencv") {
            EXPECT_EQ(std::get<calibcore::PinholeRadtan8Camera<double>>(entry.camera).getRpmax(), 0.0);
        }
    }
}

TEST(IntrinsicsInit, SamplesEveryFrameUpToAHundredThenEveryThird) {
    // The step jumps right at the limit: 100 frames are all used, while 101 frames with a step of
    // 3 give 34 samples, frames 0 to 99.
    EXPECT_EQ(calibcore::intrinsicsSampleStep(100), 1u);
    EXPECT_EQ(calibcore::intrinsicsSampleStep(101), 3u);
}

// True corners of the two-camera rig, and a pinhole rig with the principal
// point at the image centre, where the homography estimate is exact.
class IntrinsicsFromCorners : public ::testing::Test {
protected:
    // The rig is a parameter so that a test can pass altered cameras while keeping the dataset's
    // poses. Records are made only for the cameras this rig has, and frames may not exceed the six
    // of the dataset.
    calibcore::CornerMap cornersOf(const calibcore_test::TrueRig &rig, std::size_t frames) {
        calibcore::CornerMap corners;
        calibcore_test::ProjectingTarget target(rig, pattern.corners3d);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
                calibcore::ImageCorners record, rejected;
                target.detectCorners(nullptr, record, rejected, dataset.recorded[f], int(c));
                corners[{dataset.times[f], c}] = record;
            }
        }
        return corners;
    }

    calibcore::CalibrationPattern pattern{calibcore_test::APRILGRID_6X6};
    calibcore_test::FakeDataset dataset{6, 2};
    // Has to stay last, since its initialiser reads the two members above.
    calibcore_test::TrueRig rig = calibcore_test::twoCameraRig(pattern, dataset);
};

TEST_F(IntrinsicsFromCorners, StraightLinesGiveEqualFocalLengthsNearTheTruth) {
    const calibcore::CornerMap corners = cornersOf(rig, 3);
    for (std::uint64_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const calibcore::ImageCorners &record = corners.at({dataset.times[0], c});
        Eigen::Vector4d out;
        ASSERT_TRUE(calibcore::initIntrinsicsFromLines(record, record.corner_ids, pattern, 640, 480, out, 9));
        EXPECT_EQ(out[0], out[1]);
        // One image gives a single focal length, and the principal point is assumed at the centre
        // of the pixel grid: (640 - 1) / 2 = 319.5 and (480 - 1) / 2 = 239.5.
        EXPECT_EQ(out.tail<2>(), Eigen::Vector2d(319.5, 239.5));
        const double fx = calibcore::cameraParams(rig.cameras[c])[0];
        // About 2 % low for the radial-tangential camera, 16 % for the fisheye
        // (whose lines bend unlike the unified model's): a start the optimiser
        // converges from.
        EXPECT_NEAR(out[0] / fx, 1.0, 0.2);
    }
    // Without corners there is no line to fit, which is reported by the return value and not by an
    // exception.
    calibcore::ImageCorners none;
    Eigen::Vector4d out;
    EXPECT_FALSE(calibcore::initIntrinsicsFromLines(none, none.corner_ids, pattern, 640, 480, out, 9));
}

TEST_F(IntrinsicsFromCorners, HomographiesOfThreeViewsGiveThePinholeFocalLengths) {
    calibcore_test::TrueRig pinholeRig = rig;
    // Unequal focal lengths show that fx and fy are estimated separately, unlike the single value
    // from lines. The principal point is the centre of a 640 by 480 image.
    pinholeRig.cameras = {calibcore::PinholeCamera<double>(Eigen::Vector4d(450, 470, 319.5, 239.5))};
    pinholeRig.T_c0_c.resize(1);
    const calibcore::CornerMap corners = cornersOf(pinholeRig, 3);
    // These are references into the corner map, which therefore has to outlive the list.
    std::vector<std::reference_wrapper<const calibcore::ImageCorners>> records;
    for (std::size_t f = 0; f < 3; ++f) records.emplace_back(corners.at({dataset.times[f], 0}));
    Eigen::Vector4d out;
    ASSERT_TRUE(calibcore::initPinholeFromHomographies(records, pattern, 640, 480, out));
    EXPECT_NEAR(out[0], 450, 0.5);
    EXPECT_NEAR(out[1], 470, 0.5);
    EXPECT_FALSE(calibcore::initPinholeFromHomographies({}, pattern, 640, 480, out));
}

TEST_F(IntrinsicsFromCorners, ACameraWithoutUsableImagesFails) {
    calibcore::CornerMap corners = cornersOf(rig, 2);
    for (auto &[key, record] : corners) {
        if (key.cam_id != 1) continue;
        // Eight corners are below the minimum of nine passed below, so the images of camera 1 stay
        // in the map but cannot be used.
        record.corners.resize(8);
        record.corner_ids.resize(8);
        record.radii.resize(8);
    }
    calibcore::Calibration<double> calib;
    // The models are chosen beforehand; the estimation only fills in their parameters.
    calib.intrinsics = {calibcore::cameraTypeFromName("pinhole-radtan8"), calibcore::cameraTypeFromName("kb4")};
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        errorOf([&] { calibcore::estimateIntrinsicsFromCorners(calib, dataset.times, corners, pattern, 640, 480, 9); }),
        "Orvanta No corners detected in camera #1, cannot initialize.");
    testing::internal::GetCapturedStderr();
    // Camera 0 was initialised before the failure and keeps its values.
    EXPECT_GT(calibcore::cameraParams(calib.intrinsics[0])[0], 0.0);
}

TEST(IntrinsicsFromBase, CopiesMatchingCamerasAndReplacesOthers) {
    calibcore::Calibration<double> base;
    calibcore::PinholeRadtan8Camera<double>::VecN radtan;
    radtan << 455, 456, 321, 238, -0.2, 0.04, 1e-4, 2e-4, -0.006, 0.01, 0.002, 0.001;
    base.intrinsics = {{calibcore::PinholeRadtan8Camera<double>(radtan, -1.0), -1},
                       {calibcore::PinholeRadtan8Camera<double>(radtan, -1.0), -1}};
    base.T_i_c = {util::SE3d(),
                  util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond::Identity())};
    // The cameras are adopted in place, so the calibration has to start as a copy of the base.
    calibcore::Calibration<double> calib = base;
    testing::internal::CaptureStdout();
    calibcore::adoptBaseCameras(calib, {"pinhole-radtan8", "pinhole-radtan6"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Camera #0: Copied base camera calibration.\n"
              "Camera #1: Base camera calibration model `pinhole-radtan8` does not match `--cam_model "
              "pinhole-radtan6`, replacing intrinsics.\n");
    EXPECT_EQ(calibcore::cameraParams(calib.intrinsics[0]), Eigen::VectorXd(radtan));
    // The six-coefficient model still has twelve parameters. Its four pinhole values are kept, all
    // distortion restarts at zero, and active_params of 10 leaves out the last two.
    Eigen::VectorXd replaced = Eigen::VectorXd::Zero(12);
    replaced.head<4>() = radtan.head<4>();
    EXPECT_EQ(calibcore::cameraParams(calib.intrinsics[1]), replaced);
    EXPECT_EQ(calib.intrinsics[1].active_params, 10);
    // Replacing the intrinsics leaves the camera's place in the rig alone.
    EXPECT_EQ(calib.T_i_c[1].matrix(), base.T_i_c[1].matrix());

    testing::internal::CaptureStderr();
    // One model name for two base cameras is an error; the cameras are not matched up as far as
    // they go.
    EXPECT_EQ(errorOf([&] { calibcore::adoptBaseCameras(calib, {"kb4"}); }),
              "Orvanta Base calibration camera count 2 does not match data camera count 1.");
    testing::internal::GetCapturedStderr();
}

TEST(IntrinsicsInit, CompletionResetsInactiveParametersAndSetsEveryResolution) {
    calibcore::Calibration<double> calib;
    calib.intrinsics = {calibcore::cameraTypeFromName("kb2"), calibcore::cameraTypeFromName("kb4")};
    Eigen::VectorXd params(8);
    params << 300, 301, 320, 240, 0.1, 0.2, 0.3, 0.4;
    for (auto &entry : calib.intrinsics) calibcore::cameraApplyInc(entry.camera, params);
    // The list is one entry too short and holds a wrong size, so completion has to lengthen it.
    calib.resolution = {Eigen::Vector2i(1, 1)};
    testing::internal::CaptureStdout();
    calibcore::completeIntrinsics(calib, 2, 640, 480, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A search with rfind limited to position 0 tests the prefix only, leaving the printed
    // parameters free.
    EXPECT_EQ(printed.rfind("Done camera intrinsics initialization:\nCam 0: ", 0), 0u);
    Eigen::VectorXd reset = params;
    // Only the first four parameters of kb2 are active, so its values 0.1 to 0.4 are cleared,
    // while kb4 keeps the same four.
    reset.tail<4>().setZero();
    EXPECT_EQ(calibcore::cameraParams(calib.intrinsics[0]), reset);
    EXPECT_EQ(calibcore::cameraParams(calib.intrinsics[1]), params);
    ASSERT_EQ(calib.resolution.size(), 2u);
    EXPECT_EQ(calib.resolution[1], Eigen::Vector2i(640, 480));
}

} // namespace
