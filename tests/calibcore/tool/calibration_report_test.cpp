/*
 * Checks the JSON report that buildReport puts together from a calibration, a dataset and
 * per-image corner records, and the angles from addFieldOfView. The tests make their records with
 * reportWithCorners, whose positions are simple multiples of the corner id, so each expected
 * column can be worked out by hand. The records go into a map keyed by frame time and camera, and
 * the rows are compared with what was filed. Failures are compared as text through errorOf. The
 * fixture sets the time zone first, because the report's date depends on it.
 */
#include "orvanta/calibration/calibration_report.h"

#include "calibration_fixtures.h"
#include "fake_dataset.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

using namespace calibration_fixtures;
using calibcore::Calibration;
using calibcore::FrameCameraKey;
using orvanta::calibration::Args;
using orvanta::calibration::buildReport;
using orvanta::calibration::CornerReport;
using orvanta::calibration::CornerReportMap;

constexpr double DEG = 180.0 / M_PI;

// 2024-05-17 14:03:59 in the time zone the test sets.
std::time_t fixedTime() {
    // std::tm counts years from 1900 and months from 0, so month 4 is May. mktime reads the fields
    // as local time, which is why the zone has to be set before this is called.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 17;
    local.tm_hour = 14;
    local.tm_min = 3;
    local.tm_sec = 59;
    // A negative value leaves it to mktime to find out whether daylight saving applies.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Both cameras are the same, with the principal point at the centre of addCamera's default 640×480
// image, so the expected fields of view are symmetric.
Calibration<double> twoPinholes() {
    Calibration<double> calibration;
    addCamera(calibration, pinhole(500.0, 500.0, 320.0, 240.0), calibcore::SE3d());
    addCamera(calibration, pinhole(500.0, 500.0, 320.0, 240.0), calibcore::SE3d());
    return calibration;
}

// Target corners 0..3 projected at (10 i, 20 i) and detected 3 px off in x.
CornerReport reportWithCorners(const std::vector<std::int32_t> &ids, bool imuPhase) {
    // The detections run parallel to the ids, but the projections hold all four target corners and
    // are indexed by id. Ids {1, 3} thus give two detections, which belong to projections 1 and 3.
    CornerReport report;
    report.cornerIds = ids;
    for (std::int32_t id : ids) report.detected.emplace_back(10.0 * id + 3.0, 20.0 * id);
    for (int i = 0; i < 4; ++i) {
        report.reprojectedCam.emplace_back(10.0 * i, 20.0 * i);
        // This projection agrees with the detection in x and misses it by 4 px in y, so this
        // phase's error is 4 where the camera phase's is 3.
        if (imuPhase) report.reprojectedCamImu.emplace_back(10.0 * i + 3.0, 20.0 * i + 4.0);
    }
    return report;
}

class CalibrationReport : public testing::Test {
protected:
    // tzset makes the C library take up the changed TZ at once, so the fixed time and the date
    // printed from it use the same zone.
    void SetUp() override { setenv("TZ", "UTC", 1), tzset(); }
};

TEST_F(CalibrationReport, PinholeFieldOfView) {
    const Calibration<double> calibration = twoPinholes();
    const nlohmann::json fov = orvanta::calibration::addFieldOfView(calibration, 0);
    // Half the image size over the focal length is the tangent of half the angle. For the
    // diagonal, half the size is √(320² + 240²) = 400 px, so the angle is 2·atan(0.8), about
    // 77.32°.
    EXPECT_NEAR(fov["hfov_degrees"].get<double>(), 2 * std::atan(320.0 / 500.0) * DEG, 1e-9);
    EXPECT_NEAR(fov["vfov_degrees"].get<double>(), 2 * std::atan(240.0 / 500.0) * DEG, 1e-9);
    EXPECT_NEAR(fov["dfov_degrees"].get<double>(), 2 * std::atan(400.0 / 500.0) * DEG, 1e-9);
    EXPECT_NEAR(fov["hfov_degrees"].get<double>(), 65.24, 0.005);
    EXPECT_NEAR(fov["vfov_degrees"].get<double>(), 51.28, 0.005);
    EXPECT_NEAR(fov["dfov_degrees"].get<double>(), 77.32, 0.005);
    // The calibration has cameras 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(errorOf([&] { orvanta::calibration::addFieldOfView(calibration, 2); }), "invalid vector subscript");
}

TEST_F(CalibrationReport, PixelsOutsideTheValidCircleGiveZero) {
    Calibration<double> calibration;
    // alpha 0.9: valid only for r² < 1.25; the image corners lie at r² = 1.78.
    addCamera(calibration, doubleSphere(-0.2, 0.9), calibcore::SE3d());
    const nlohmann::json fov = orvanta::calibration::addFieldOfView(calibration, 0);
    EXPECT_EQ(fov["dfov_degrees"].get<double>(), 0.0);
    // The middle of the top edge lies at r² = (240/300)² = 0.64, inside the limit of 1.25, so the
    // vertical angle remains although the diagonal one is 0.
    EXPECT_GT(fov["vfov_degrees"].get<double>(), 0.0);
}

TEST_F(CalibrationReport, RowsFollowFramesThenCamerasAndSkipImagesWithoutData) {
    FakeDataset dataset(2, {1000000000, 2000000000, 3000000000}, false);
    CornerReportMap reports = orvanta::calibration::makeCornerReportMap();
    // The last frame is filed first, so the expected row order can't come from the order of
    // insertion.
    reports[FrameCameraKey{3000000000, 0}] = reportWithCorners({1, 3}, false);
    reports[FrameCameraKey{1000000000, 1}] = reportWithCorners({0, 2}, false);
    reports[FrameCameraKey{1000000000, 0}] = reportWithCorners({}, false); // no ids
    CornerReport noProjection = reportWithCorners({1}, false);
    // The image keeps its detection but has no projection to compare it with, so it must give no
    // row.
    noProjection.reprojectedCam.clear();
    reports[FrameCameraKey{2000000000, 0}] = noProjection;
    reports[FrameCameraKey{2000000000, 7}] = reportWithCorners({1}, false); // no such camera

    Args args;
    args.dataset_path = "recording";
    args.cam_model = "pinhole";
    const nlohmann::json report = buildReport(args, dataset, twoPinholes(), reports, fixedTime());
    // Five records go in and two rows come out: camera 1 at 1 s, then camera 0 at 3 s. The other
    // three lack ids, projections or a matching camera.
    ASSERT_EQ(report["data"].size(), 2u);
    const nlohmann::json &first = report["data"][0];
    EXPECT_EQ(first["frame_ind"], 0);
    EXPECT_EQ(first["camera_ind"], 1);
    // The dataset's times are in nanoseconds and the report's in seconds, so 1000000000 becomes
    // 1.0.
    EXPECT_EQ(first["time"].get<double>(), 1.0);
    EXPECT_EQ(first["corner_ids"], nlohmann::json({0, 2}));
    // Ids 0 and 2 are detected at x = 3 and 23 and projected at 0 and 20, which makes both errors
    // 3. Corner 1 was not detected, so its projection must not show up.
    EXPECT_EQ(first["detected_px"], nlohmann::json({3.0, 23.0}));
    EXPECT_EQ(first["detected_py"], nlohmann::json({0.0, 40.0}));
    EXPECT_EQ(first["reprojected_cam_px"], nlohmann::json({0.0, 20.0}));
    EXPECT_EQ(first["reprojected_cam_py"], nlohmann::json({0.0, 40.0}));
    EXPECT_EQ(first["error_cam"], nlohmann::json({3.0, 3.0}));
    // Without camera-IMU projections the columns are left out altogether, not written as empty
    // lists.
    EXPECT_FALSE(first.contains("reprojected_cam_imu_px"));
    EXPECT_FALSE(first.contains("error_cam_imu"));
    EXPECT_EQ(report["data"][1]["frame_ind"], 2);
    EXPECT_EQ(report["data"][1]["camera_ind"], 0);

    EXPECT_EQ(report["date"], "2024-05-17 14:03:59");
    EXPECT_EQ(report["dataset_path"], "recording");
    EXPECT_EQ(report["cam_model"], "pinhole");
    EXPECT_EQ(report["cameras"].size(), 2u);
    EXPECT_FALSE(report.contains("base_calibration"));
}

TEST_F(CalibrationReport, CameraImuColumnsWhenThatPhaseProjected) {
    FakeDataset dataset(1, {5}, true);
    CornerReportMap reports = orvanta::calibration::makeCornerReportMap();
    reports[FrameCameraKey{5, 0}] = reportWithCorners({2}, true);
    const nlohmann::json row = buildReport(Args(), dataset, twoPinholes(), reports, fixedTime())["data"][0];
    // Corner 2 projects to (10·2 + 3, 20·2 + 4) = (23, 44) and was detected at (23, 40), so the
    // error is 4.
    EXPECT_EQ(row["reprojected_cam_imu_px"], nlohmann::json({23.0}));
    EXPECT_EQ(row["reprojected_cam_imu_py"], nlohmann::json({44.0}));
    EXPECT_EQ(row["error_cam_imu"], nlohmann::json({4.0}));
}

// A phase's view-angle columns depend on that phase's own angle list, so the table covers angles
// from neither phase, from one and from both.
TEST_F(CalibrationReport, ViewAnglesOfTheDetectedCornersPerPhase) {
    struct Case {
        bool camAngles, imuPhase, imuAngles;
        std::vector<std::string> keys; // the view-angle keys of the row
    };
    const Case cases[] = {
        {false, false, false, {}}, // a report from before view angles
        {true, false, false, {"view_azimuth_cam", "view_polar_cam"}},
        {true, true, true, {"view_azimuth_cam", "view_azimuth_cam_imu", "view_polar_cam", "view_polar_cam_imu"}},
        {false, true, true, {"view_azimuth_cam_imu", "view_polar_cam_imu"}},
    };
    for (const Case &c : cases) {
        FakeDataset dataset(1, {5}, c.imuPhase);
        // The ids are in falling order, so a column written in target order instead of detection
        // order would fail the comparison.
        CornerReport report = reportWithCorners({3, 1}, c.imuPhase);
        for (int i = 0; i < 4; ++i) {
            if (c.camAngles) report.viewAnglesCam.emplace_back(0.1 * i, -0.2 * i);
            if (c.imuAngles) report.viewAnglesCamImu.emplace_back(0.3 * i, 0.4 * i);
        }
        CornerReportMap reports = orvanta::calibration::makeCornerReportMap();
        reports[FrameCameraKey{5, 0}] = report;
        const nlohmann::json row = buildReport(Args(), dataset, twoPinholes(), reports, fixedTime())["data"][0];
        std::vector<std::string> keys;
        // nlohmann::json keeps object keys sorted by default, so the expected lists are
        // alphabetical, with azimuth before polar.
        for (auto it = row.begin(); it != row.end(); ++it) {
            if (it.key().rfind("view_", 0) == 0) keys.push_back(it.key());
        }
        EXPECT_EQ(keys, c.keys);
        // In the order of the detected ids, like the other columns.
        if (c.camAngles) {
            // The first component of an angle pair is the polar angle and the second the azimuth.
            // The expected values repeat the products used to fill the lists, so exact comparison
            // of doubles works.
            EXPECT_EQ(row["view_polar_cam"], nlohmann::json({0.1 * 3, 0.1 * 1}));
            EXPECT_EQ(row["view_azimuth_cam"], nlohmann::json({-0.2 * 3, -0.2 * 1}));
        }
        if (c.imuAngles) {
            EXPECT_EQ(row["view_polar_cam_imu"], nlohmann::json({0.3 * 3, 0.3 * 1}));
            EXPECT_EQ(row["view_azimuth_cam_imu"], nlohmann::json({0.4 * 3, 0.4 * 1}));
        }
    }
    // Angle lists shorter than a detected id fail as the projections do.
    FakeDataset dataset(1, {5}, false);
    CornerReport report = reportWithCorners({3}, false);
    // Two angles cover ids 0 and 1 only, while the four projections do cover id 3. The error can
    // therefore come from the angle list alone.
    report.viewAnglesCam.assign(2, Eigen::Vector2d::Zero());
    CornerReportMap reports = orvanta::calibration::makeCornerReportMap();
    reports[FrameCameraKey{5, 0}] = report;
    EXPECT_EQ(errorOf([&] { buildReport(Args(), dataset, twoPinholes(), reports, fixedTime()); }),
              "invalid vector subscript");
}

TEST_F(CalibrationReport, IdsBeyondTheProjectionsAreAnError) {
    FakeDataset dataset(1, {5}, false);
    CornerReportMap reports = orvanta::calibration::makeCornerReportMap();
    // Four projections cover ids 0 to 3, so 4 is the first id without one.
    reports[FrameCameraKey{5, 0}] = reportWithCorners({4}, false);
    EXPECT_EQ(errorOf([&] { buildReport(Args(), dataset, twoPinholes(), reports, fixedTime()); }),
              "invalid vector subscript");
}

TEST_F(CalibrationReport, BaseCalibrationAndReportFile) {
    ScratchFolder folder;
    FakeDataset dataset(1, {5}, false);
    Args args;
    args.base_calibration_path = folder.write("calibration.json", R"({"cameras": [{"model": "pinhole"}]})");
    args.report_path = folder.file("report.json");
    const nlohmann::json report =
        buildReport(args, dataset, twoPinholes(), orvanta::calibration::makeCornerReportMap(), fixedTime());
    EXPECT_EQ(report["base_calibration"]["cameras"][0]["model"], "pinhole");
    std::ifstream written(args.report_path);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // The file holds the same object as the return value, indented by four spaces and ended by a
    // newline.
    EXPECT_EQ(text, report.dump(4) + "\n");

    // The folder "missing" is never created, so the report file can't be opened for writing.
    args.report_path = folder.file("missing/report.json");
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] {
                  buildReport(args, dataset, twoPinholes(), orvanta::calibration::makeCornerReportMap(), fixedTime());
              }),
              "Orvanta Could not write report file: " + args.report_path);
    testing::internal::GetCapturedStderr();

    // With the report path empty no file is written, so the failure below comes from the base
    // calibration.
    args.report_path.clear();
    // JSON has no comments, and the parser rejects them by default. Only a part of the message is
    // compared, since the rest gives the parser's own details.
    args.base_calibration_path = folder.write("broken.json", "{\"cameras\": // comment\n[]}");
    EXPECT_NE(errorOf([&] {
                  buildReport(args, dataset, twoPinholes(), orvanta::calibration::makeCornerReportMap(), fixedTime());
              }).find("parse error"),
              std::string::npos);
}

} // namespace
