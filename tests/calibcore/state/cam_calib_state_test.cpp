/*
 * Checks the parts of the calibration state that need no images: parsing the list of camera
 * models, dropping initial poses that are too close to the target, and the constructor's limit on
 * inliers. Failures are compared by their full message, and console output is captured because its
 * exact text is part of what is tested.
 */
#include "calibration/cam_calib_state.h"

#include "state_fixtures.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

using calibcore::CamCalibState;

struct ModelListCase {
    std::string text;
    std::uint64_t num_cams;
    std::vector<std::string> names; // empty: fails with `error`
    std::string error;
};

TEST(CamCalibState, ParsesModelLists) {
    // One name serves all cameras, and a count of 0 raises no mismatch. The count is checked
    // before the names. Spaces are kept, so " ds" is not a known type; a trailing comma adds no
    // name, but an empty name in the middle is an error.
    const std::vector<ModelListCase> cases = {
        {"kb4", 3, {"kb4", "kb4", "kb4"}, ""},
        {"kb4,ds", 3, {}, "Orvanta Number of cameras 3 does not match number of camera types 2."},
        {"kb4, ds", 2, {}, "Orvanta invalid camera type  ds"},
        {"kb4,", 1, {"kb4"}, ""},
        {"kb2,pinhole", 2, {"kb2", "pinhole"}, ""},
        {"kb4,,ds", 0, {}, "Orvanta invalid camera type "},
        {"", 0, {}, "Orvanta No camera types provided."},
        {"", 2, {}, "Orvanta Number of cameras 2 does not match number of camera types 0."},
    };
    for (const ModelListCase &c : cases) {
        SCOPED_TRACE(c.text + " for " + std::to_string(c.num_cams));
        if (c.names.empty()) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(errorOf([&] { CamCalibState::parseCameraModels(c.text, c.num_cams); }), c.error);
            testing::internal::GetCapturedStderr();
        } else {
            EXPECT_EQ(CamCalibState::parseCameraModels(c.text, c.num_cams), c.names);
        }
    }
}

calibcore::InitialPose poseAt(double x) {
    calibcore::InitialPose pose;
    pose.T_a_c = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, 0, 0), Eigen::Quaterniond::Identity());
    pose.num_inliers = 20;
    return pose;
}

TEST(CamCalibState, RemovesPosesNoFurtherThanOneMillimetre) {
    // The limit applies to the distance, not the signed coordinate: 0.001 goes, 0.0011 stays, and
    // −0.5 stays.
    calibcore::InitialPoseMap poses{{{1, 0}, poseAt(0.001)}, {{2, 0}, poseAt(0.0011)}, {{3, 1}, poseAt(-0.5)}};
    testing::internal::CaptureStdout();
    CamCalibState::removeInvalidPoses(poses);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed 1/3 invalid poses.\n");
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses.begin()->first, (calibcore::FrameCameraKey{2, 0}));
    EXPECT_EQ(poses.begin()->second.num_inliers, 20u);

    // A second pass finds nothing to remove and must then print nothing.
    testing::internal::CaptureStdout();
    CamCalibState::removeInvalidPoses(poses);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(poses.size(), 2u);
}

TEST(CamCalibState, RefusesAMinimumInlierCountBelowOne) {
    for (int minimum : {0, -3}) {
        testing::internal::CaptureStderr();
        const std::string error = errorOf([&] { CamCalibState(0, minimum, "", calibcore_test::APRILGRID_6X6, "kb4"); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error,
                  "Orvanta Minimum initial pose inliers must be at least 1, got " + std::to_string(minimum) + ".");
        EXPECT_EQ(printed, "Orvanta ERROR: Minimum initial pose inliers must be at least 1, got " +
                               std::to_string(minimum) + ".\n");
    }
    // One is the smallest minimum accepted. The 6×6 grid has 36 tags with four corners each, hence
    // 144 points.
    CamCalibState state(1, 1, "cache/", calibcore_test::APRILGRID_6X6, "kb4");
    EXPECT_EQ(state.min_pose_corners, 9u);
    EXPECT_EQ(state.pattern->corners3d.size(), 144u);
    EXPECT_FALSE(state.dataset);
}

} // namespace
