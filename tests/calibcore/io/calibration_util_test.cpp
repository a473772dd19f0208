/*
 * Checks the small helpers and the default arguments of the calibration tool: telling a video path
 * from a folder, joining a folder with a file name, formatting into a string, and the values of an
 * untouched Args. The tests share no state and touch no files, since the helpers work on the text
 * of the paths alone.
 */
#include "orvanta/calibration/args.h"
#include "orvanta/calibration/util.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

using orvanta::calibration::Args;

TEST(CalibrationArgs, VideoFilesAreKnownByTheirExactExtension) {
    // The comparison is case sensitive and looks at the last extension only: a.mp4.json is no
    // video, and neither is mp4, which has no dot.
    const std::pair<const char *, bool> cases[] = {
        {"recording/data.mp4", true},
        {"a.ts", true},
        {"a.mov", true},
        {"a.avi", true},
        {"a.mkv", true},
        {"a.MP4", false},
        {"recording", false},
        {"recording/", false},
        {"mp4", false},
        {"a.mp4.json", false},
    };
    for (const auto &[path, expected] : cases) {
        Args args;
        args.dataset_path = path;
        EXPECT_EQ(orvanta::calibration::isVideoFile(args), expected) << path;
    }
}

TEST(CalibrationArgs, JoinPathDropsOneTrailingSlashAndRefusesAnEmptyFolder) {
    EXPECT_EQ(orvanta::calibration::joinPath("data/", "calibration.json"), "data/calibration.json");
    EXPECT_EQ(orvanta::calibration::joinPath("data", "calibration.json"), "data/calibration.json");
    EXPECT_EQ(errorOf([] { orvanta::calibration::joinPath("", "calibration.json"); }),
              "Orvanta Cannot join string to empty path.");
}

TEST(CalibrationArgs, FormatStringHasExactlyTheFormattedLength) {
    EXPECT_EQ(orvanta::calibration::formatString("aprilgrid-%zux%zu", 6, 12), "aprilgrid-6x12");
    // The first number is padded with zeros to 300 characters, then come the hyphen and 20 digits,
    // 321 in all, long enough to show a result cut to a short buffer.
    const std::string longText = orvanta::calibration::formatString("%0300zu-%zu", 1, 18446744073709551615ull);
    EXPECT_EQ(longText.size(), 300u + 1u + 20u);
    // Index 299 is the last padded character, the 1 itself.
    EXPECT_EQ(longText.substr(299), "1-18446744073709551615");
}

TEST(CalibrationArgs, Defaults) {
    const Args args;
    EXPECT_EQ(args.cam_model, "pinhole-radtan8");
    EXPECT_EQ(args.pattern_type, "aprilgrid-6x6");
    EXPECT_EQ(args.tag_size, -1.0f);
    EXPECT_EQ(args.min_pose_inliers, 5);
    EXPECT_EQ(args.huber_threshold, 4.0);
    EXPECT_EQ(args.min_corners_imu, 4);
    EXPECT_EQ(args.accel_noise_std, 0.016);
    EXPECT_EQ(args.gyro_noise_std, 0.000282);
    EXPECT_EQ(args.accel_bias_std, 0.001);
    EXPECT_EQ(args.gyro_bias_std, 0.0001);
    EXPECT_EQ(args.stop_threshold, 1e-8);
    EXPECT_EQ(args.cam_iterations, 70u);
    EXPECT_EQ(args.imu_iterations, 50u);
    EXPECT_EQ(args.duplicate_image_tolerance, -1.0);
    EXPECT_EQ(args.shift_frame_timestamps_seconds, 0.0);
    // The flags are joined, so a failure says that some flag is on by default but not which one.
    EXPECT_FALSE(args.verbose || args.opt_cam_time_offset || args.opt_imu_scale || args.use_mocap || args.visual_only ||
                 args.keep_camera_extrinsics || args.use_base_calibration || args.preload_images);
    EXPECT_TRUE(args.dataset_path.empty() && args.output.empty() && args.pattern_json.empty() &&
                args.video_filter.empty() && args.pose_name.empty());
}

} // namespace
