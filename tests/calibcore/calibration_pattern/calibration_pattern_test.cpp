/*
 * Builds each kind of calibration target from its JSON text and checks the geometry and detections
 * that come out. Constructing a CalibrationPattern fills corners3d and auxiliaryPoints3d;
 * makePattern() then gives the target object that lists collinear corner ids and detects corners.
 * For custom and external checkerboard targets the detections come from the JSON, looked up by
 * time and camera, so no image is passed. Output on stdout and stderr is captured around calls
 * that print, either to compare it or to keep the test log quiet.
 */
#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/calibration_pattern/checkerboard.h"
#include "calibration/calibration_pattern/circle_grid.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using calibcore::CalibrationPattern;

const char *APRILGRID = R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";

TEST(AprilGridTarget, CornersAuxiliaryPointsAndLines) {
    // Adding 1 skips the opening brace of APRILGRID, so its fields continue the object begun here.
    CalibrationPattern pattern(std::string(R"({"type": "aprilgrid", )") + (APRILGRID + 1));
    ASSERT_EQ(pattern.corners3d.size(), 144u);
    // Each tag has four corners, so 30 = 7 * 4 + 2 is corner 2 of tag 7, in row 1 and column 1.
    // The pitch is 0.05 * 1.3 = 0.065, and corner 2 adds the tag size on both axes: 0.115.
    EXPECT_TRUE(pattern.corners3d[30].isApprox(Eigen::Vector4d(0.115, 0.115, 0, 1)));
    EXPECT_TRUE(pattern.corners3d[0].isApprox(Eigen::Vector4d(0, 0, 0, 1)));
    EXPECT_TRUE(pattern.corners3d[143].isApprox(Eigen::Vector4d(5 * 0.065, 5 * 0.065 + 0.05, 0, 1)));
    const std::size_t rc = 36, c = 6, r = 6;
    // Five points for each of two gaps per tag, plus the gaps before the first row and the first
    // column: (72 + 6 + 6) * 5 = 420.
    ASSERT_EQ(pattern.auxiliaryPoints3d.size(), (2 * rc + c + r) * 5);
    const double h = 0.05 * 0.3 / 2;
    // m = 1, tag 0: 1/6 from corner 1 towards corner 2, moved into the gap.
    EXPECT_TRUE(pattern.auxiliaryPoints3d[0].isApprox(Eigen::Vector4d(0.05 + h, 0.05 / 6, 0, 1)));
    // First row's lower gap and first column's left gap (m = 5, last entries).
    EXPECT_TRUE(
        pattern.auxiliaryPoints3d[10 * rc + 4 * c + 5].isApprox(Eigen::Vector4d(5 * 0.065 + 0.05 * 5 / 6, -h, 0, 1)));
    // The column points follow 10 * rc tag points and 5 * c row points. They come in blocks of r
    // for each m, so m = 5 starts at 4 * r and the last row is 5 further on.
    EXPECT_TRUE(pattern.auxiliaryPoints3d[10 * rc + 5 * c + 4 * r + 5].isApprox(
        Eigen::Vector4d(-h, 5 * 0.065 + 0.05 * 5 / 6, 0, 1)));

    const auto lines = pattern.makePattern()->collinearCornerIds();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[1], (std::vector<int>{24, 25, 28, 29, 32, 33, 36, 37, 40, 41, 44, 45}));
    EXPECT_EQ(lines[6].front(), 2);
    EXPECT_EQ(lines[6].back(), 23);
}

TEST(CheckerboardTarget, CornersSquareCentresAndRows) {
    CalibrationPattern pattern(
        R"({"type": "checkerboard", "targetCols": 3, "targetRows": 2, "rowSpacingMeters": 0.1, "colSpacingMeters": 0.2})");
    ASSERT_EQ(pattern.corners3d.size(), 6u);
    // Ids run along the rows: 5 is row 1, column 2, so x = 2 * 0.2 and y = 1 * 0.1.
    EXPECT_TRUE(pattern.corners3d[5].isApprox(Eigen::Vector4d(0.4, 0.1, 0, 1)));
    ASSERT_EQ(pattern.auxiliaryPoints3d.size(), 6u);
    EXPECT_TRUE(pattern.auxiliaryPoints3d[0].isApprox(Eigen::Vector4d(0.1, -0.05, 0, 1))); // i = -1, j = 0
    EXPECT_EQ(pattern.makePattern()->collinearCornerIds(), (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}}));
    pattern.makePattern(); // rewrites, never appends
    EXPECT_EQ(pattern.auxiliaryPoints3d.size(), 6u);
}

TEST(CheckerboardTarget, RefinementWindowFollowsTheClosestHorizontalNeighbours) {
    const std::vector<cv::Point2f> wide = {{0, 0}, {40, 0}, {80, 0}, {0, 40}, {10, 40}, {30, 40}};
    // With rows of three, the closest neighbours are 0 and 10 in the second row, and half of 10 px
    // is 5.
    EXPECT_EQ(calibcore::checkerboardRefinementWindow(wide, 3), 5); // closest 10 px
    const std::vector<cv::Point2f> far = {{0, 0}, {100, 0}, {0, 1}, {100, 1}};
    // The 1 px between the rows does not count, only the 100 px within them. That is limited to
    // 15, and its half, 7.5, comes out as 8.
    EXPECT_EQ(calibcore::checkerboardRefinementWindow(far, 2), 8); // from at most 15 px
    const std::vector<cv::Point2f> tight = {{0, 0}, {2, 0}};
    EXPECT_EQ(calibcore::checkerboardRefinementWindow(tight, 2), 1); // no refinement
}

TEST(CircleGridTarget, CentresLinesAndMirroredDetections) {
    CalibrationPattern pattern(R"({"type": "circlegrid", "rows": 3, "cols": 4, "pointDistanceMeters": 0.02})");
    ASSERT_EQ(pattern.corners3d.size(), 12u);
    // Ids are r * 3 + c, so "rows" is the number of circles per line. Odd lines are shifted by
    // half a spacing: x = 1 * 0.01 and y = (2 * 2 + 1) * 0.01 = 0.05.
    EXPECT_TRUE(pattern.corners3d[3 + 2].isApprox(Eigen::Vector4d(0.01, 0.05, 0, 1))); // r = 1, c = 2
    EXPECT_TRUE(pattern.auxiliaryPoints3d.empty());
    // Ids 0 and 6 belong to lines r = 0 and r = 2 and share the same y. The line between them is
    // shifted, so id 3 is not on this line.
    EXPECT_EQ(pattern.makePattern()->collinearCornerIds(), (std::vector<std::vector<int>>{{0, 6}, {1, 7}, {2, 8}}));

    // 2 wide, 3 high: ids r * 2 + c.
    std::vector<cv::Point2f> upright = {{0, 0}, {10, 0}, {0, 10}, {10, 10}, {0, 20}, {10, 20}};
    EXPECT_EQ(calibcore::orderCircleGridRows(upright, 2, 3), upright);
    std::vector<cv::Point2f> mirrored = {{0, 20}, {10, 20}, {0, 10}, {10, 10}, {0, 0}, {10, 0}};
    // The rows come back in reverse order, while the points within each row keep theirs.
    EXPECT_EQ(calibcore::orderCircleGridRows(mirrored, 2, 3), upright);
}

TEST(TargetKinds, SelectionByTextInOrder) {
    // "checkerboard" anywhere wins over "circlegrid".
    CalibrationPattern checker(R"({"type": "circlegrid", "note": "checkerboard", "targetCols": 2, "targetRows": 2,
        "rowSpacingMeters": 1, "colSpacingMeters": 1, "rows": 9, "cols": 9, "pointDistanceMeters": 1})");
    // A 2 x 2 checkerboard has 4 corners; the circle grid in the same text would have had 81.
    EXPECT_EQ(checker.corners3d.size(), 4u);
    CalibrationPattern grid(R"({"tagCols": 2, "tagRows": 1, "tagSize": 1, "tagSpacing": 0.5})");
    // There is no "type" here, and the tag fields are still read as an AprilGrid: 2 tags with 4
    // corners each.
    EXPECT_EQ(grid.corners3d.size(), 8u);
    // Corner 4 is the first corner of the second tag, one pitch away: 1 * (1 + 0.5) = 1.5.
    EXPECT_DOUBLE_EQ(grid.corners3d[4].x(), 1.5); // "tagSize": 1 read as 1.0

    // A count written as 6.0 is refused even though it is a whole number. Only the fact that
    // something is thrown is checked, not the wording.
    EXPECT_NE(
        errorOf([] { CalibrationPattern p(R"({"tagCols": 6.0, "tagRows": 6, "tagSize": 1, "tagSpacing": 0.3})"); }),
        "<no exception>");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([] { CalibrationPattern p(R"({"type": "dots"})"); }), "Orvanta Unknown calibration pattern type");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unknown calibration pattern type\nOrvanta ERROR: Unknown calibration pattern type\n");
    ::testing::internal::CaptureStderr();
    // The size in the message gives columns before rows, so 0x6 means no columns and six rows.
    EXPECT_EQ(errorOf([] {
                  CalibrationPattern p(
                      R"({"type": "aprilgrid", "tagCols": 0, "tagRows": 6, "tagSize": 1, "tagSpacing": 0.3})");
              }),
              "Orvanta AprilGrid needs at least one row and one column, got 0x6.");
    ::testing::internal::GetCapturedStderr();
}

// The times 1.9 ns and 1.1 ns both become 1 ns because the fraction is cut off. Rounding would
// give 2 and 1, and the two images would no longer be duplicates.
const char *CUSTOM = R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 0, 0.5]], "images": [
    {"id": 0, "cameraId": 1, "time": 0.0000000019, "points2d": [{"pixel": [10, 20], "id": 1}]},
    {"id": 1, "cameraId": 1, "time": 0.0000000011, "points2d": [{"pixel": [30, 40], "id": 0}, {"pixel": [5, 6], "id": 1}]},
    {"id": 2, "cameraId": 0, "time": 2.5, "points2d": []}]})";

TEST(CustomTarget, CornersComeFromTheFileByTimeAndCameraTheLaterDuplicateWinning) {
    ::testing::internal::CaptureStderr();
    CalibrationPattern pattern(CUSTOM);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Duplicate timestamp 1 (cam 1) in custom calibration target!\n");
    ASSERT_EQ(pattern.corners3d.size(), 2u);
    EXPECT_TRUE(pattern.corners3d[1].isApprox(Eigen::Vector4d(1, 0, 0.5, 1)));
    ::testing::internal::CaptureStderr();
    auto target = pattern.makePattern();
    ::testing::internal::GetCapturedStderr();
    calibcore::DetectedCorners accepted, rejected;
    // A stale id, to show that detection replaces what the lists held before.
    accepted.corner_ids = {99};
    target->detectCorners(nullptr, accepted, rejected, 1, 1);
    // The first image has only id 1, so getting both ids shows that the later image was used.
    EXPECT_EQ(accepted.corner_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(accepted.corners[0], Eigen::Vector2d(30, 40));
    // The file gives no radii; each corner gets 2.0.
    EXPECT_EQ(accepted.radii, (std::vector<double>{2.0, 2.0}));
    // Camera 0 has an image at 2.5 s only. A time without an entry is no error and leaves the
    // lists empty.
    target->detectCorners(nullptr, accepted, rejected, 1, 0);
    EXPECT_TRUE(accepted.corners.empty() && accepted.corner_ids.empty() && rejected.corner_ids.empty());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { target->collinearCornerIds(); }),
              "Orvanta Custom calibration pattern requires base calibration");
    ::testing::internal::GetCapturedStderr();
}

TEST(CustomTarget, MalformedDefinitionsAreRefused) {
    // Each pair is a definition and its message. "customs" and "ext_checker " contain a valid
    // kind, so they reach that kind's reader, which then insists on the exact word.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"kind": "customs", "features3d": [], "images": []})",
         "Orvanta Calibration target \"kind\" must be \"custom\", got \"customs\"."},
        {R"({"kind": "custom", "features3d": [[0, 0]], "images": []})",
         "Orvanta \"features3d\" entry 0 has 2 numbers, expected 3."},
        {R"({"kind": "custom", "features3d": [], "images": [{"id": 0, "cameraId": 0, "time": 1, "points2d": [{"pixel": [3], "id": 0}]}]})",
         "Orvanta A \"pixel\" of the calibration target has 1 numbers, expected 2."},
        {R"({"kind": "ext_checker ", "targetCols": 2, "targetRows": 2, "rowSpacingMeters": 1, "colSpacingMeters": 1, "images": []})",
         "Orvanta Calibration target \"kind\" must be \"ext_checker\", got \"ext_checker \"."},
    };
    for (const auto &[definition, message] : cases) {
        const char *text = definition; // a lambda cannot capture a structured binding in C++17
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { CalibrationPattern pattern(text); }), message) << text;
        ::testing::internal::GetCapturedStderr();
    }
}

TEST(ExternalCheckerboardTarget, CountsItsFramesAndHasCheckerboardGeometry) {
    ::testing::internal::CaptureStdout();
    CalibrationPattern pattern(R"({"kind": "ext_checker", "targetCols": 3, "targetRows": 2, "rowSpacingMeters": 0.1,
        "colSpacingMeters": 0.1, "images": [{"id": 0, "cameraId": 0, "time": 1.0, "points2d": [{"pixel": [1, 2], "id": 4}]},
        {"id": 1, "cameraId": 0, "time": 2.0, "points2d": []}]})");
    // The second frame has no points and is counted all the same.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Found 2 frames\n");
    EXPECT_EQ(pattern.corners3d.size(), 6u);
    EXPECT_EQ(pattern.auxiliaryPoints3d.size(), 6u);
    ::testing::internal::CaptureStdout();
    auto target = pattern.makePattern();
    ::testing::internal::GetCapturedStdout();
    calibcore::DetectedCorners accepted, rejected;
    // The file's time of 1.0 s is looked up as 1000000000 ns.
    target->detectCorners(nullptr, accepted, rejected, 1000000000, 0);
    EXPECT_EQ(accepted.corner_ids, (std::vector<int>{4}));
    // One line for each of the two rows, as for the ordinary checkerboard.
    EXPECT_EQ(target->collinearCornerIds().size(), 2u);
}

} // namespace
