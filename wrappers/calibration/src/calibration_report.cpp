/*
 * Builds the JSON report of a run: field of view per camera, the base calibration if one was used,
 * and one row of corner data per frame and camera. buildReport looks up frames and cameras in the
 * CornerReportMap that run() filled, and reportRow turns an entry into columns of detected
 * positions, projected positions and pixel errors. Columns of the camera-IMU phase appear only
 * where that phase left projections. The report is returned and, when a path is set, also written
 * to disk.
 */
#include "orvanta/calibration/calibration_report.h"

#include "orvanta/calibration/json_file.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace orvanta {
namespace calibration {

namespace {

// 180 divided by pi.
constexpr double REPORT_DEGREES_PER_RADIAN = 57.29577951308232;

// Entry `id` of a projection list, failing like a checked vector subscript.
const Eigen::Vector2d &reportProjectionAt(const calibcore::Vector2dList &projections, std::int32_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= projections.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return projections[static_cast<std::size_t>(id)];
}

// "<prefix>px", "<prefix>py" and the per-corner error of one projection list.
void reportProjectionColumns(const CornerReport &report, const calibcore::Vector2dList &projections,
                             const std::string &prefix, const std::string &errorKey, nlohmann::json &row) {
    nlohmann::json px = nlohmann::json::array(), py = nlohmann::json::array(), error = nlohmann::json::array();
    for (std::size_t k = 0; k < report.cornerIds.size(); ++k) {
        // Projections are indexed by corner id, detections by position in the list. With cornerIds
        // {5, 9}, the second entry compares projections[9] with detected[1].
        const Eigen::Vector2d &projected = reportProjectionAt(projections, report.cornerIds[k]);
        px.push_back(projected.x());
        py.push_back(projected.y());
        // Pixel distance between the two points: projected (13, 14) against detected (10, 10)
        // gives 5.
        error.push_back((projected - report.detected.at(k)).norm());
    }
    row[prefix + "px"] = px;
    row[prefix + "py"] = py;
    row[errorKey] = error;
}

// "view_polar<suffix>" and "view_azimuth<suffix>" of every detected corner,
// when the phase computed view angles. Readers of the report that predate
// these keys ignore them.
void reportViewAngleColumns(const CornerReport &report, const calibcore::Vector2dList &angles,
                            const std::string &suffix, nlohmann::json &row) {
    if (angles.empty()) return;
    nlohmann::json polar = nlohmann::json::array(), azimuth = nlohmann::json::array();
    for (std::int32_t id : report.cornerIds) {
        // Angles are indexed by corner id like the projections, with polar in x and azimuth in y.
        const Eigen::Vector2d &angle = reportProjectionAt(angles, id);
        polar.push_back(angle.x());
        azimuth.push_back(angle.y());
    }
    row["view_polar" + suffix] = polar;
    row["view_azimuth" + suffix] = azimuth;
}

nlohmann::json reportRow(const CornerReport &report, std::int64_t timestamp, std::size_t frame, std::size_t camera) {
    nlohmann::json row = nlohmann::json::object();
    // Timestamps are in nanoseconds and the report is in seconds, so 1500000000 becomes 1.5.
    row["time"] = static_cast<double>(timestamp) * 1e-9;
    row["frame_ind"] = frame;
    row["camera_ind"] = camera;
    row["corner_ids"] = report.cornerIds;
    nlohmann::json px = nlohmann::json::array(), py = nlohmann::json::array();
    for (const Eigen::Vector2d &corner : report.detected) {
        px.push_back(corner.x());
        py.push_back(corner.y());
    }
    row["detected_px"] = px;
    row["detected_py"] = py;
    // Needs no emptiness test, because buildReport skips entries without camera-phase projections.
    reportProjectionColumns(report, report.reprojectedCam, "reprojected_cam_", "error_cam", row);
    reportViewAngleColumns(report, report.viewAnglesCam, "_cam", row);
    // Empty after a camera-only run, or when the second phase had no projection for this frame and
    // camera. The keys are then left out instead of holding empty arrays.
    if (!report.reprojectedCamImu.empty()) {
        reportProjectionColumns(report, report.reprojectedCamImu, "reprojected_cam_imu_", "error_cam_imu", row);
        reportViewAngleColumns(report, report.viewAnglesCamImu, "_cam_imu", row);
    }
    return row;
}

std::string reportDate(std::time_t now) {
    std::tm local{};
    // Uses the machine's local time zone, and the text carries no zone marker.
    localtime_r(&now, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

} // namespace

CornerReportMap makeCornerReportMap() {
    // buildReport finds entries by key, so the order of rows in the report does not depend on how
    // this map arranges them.
    CornerReportMap map(8);
    map.max_load_factor(1.0f);
    return map;
}

double angleBetweenPixelsDegrees(const calibcore::CameraVariant &camera, const Eigen::Vector2d &a,
                                 const Eigen::Vector2d &b) {
    Eigen::Vector4d rayA, rayB;
    // A pixel the model cannot unproject yields 0, so an angle of 0 in the report can mean that
    // none could be computed.
    if (!calibcore::cameraUnproject(camera, a, rayA)) return 0.0;
    if (!calibcore::cameraUnproject(camera, b, rayB)) return 0.0;
    // The dot product is the cosine of the angle only for rays of unit length. Perpendicular rays
    // give 0, whose arc cosine is pi / 2, or 90 degrees.
    return std::acos(rayA.head<3>().dot(rayB.head<3>())) * REPORT_DEGREES_PER_RADIAN;
}

nlohmann::json addFieldOfView(const calibcore::Calibration<double> &calibration, std::size_t camera) {
    // Checked by hand because operator[] on a vector does not test its index.
    if (camera >= calibration.resolution.size() || camera >= calibration.intrinsics.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const calibcore::CameraVariant &model = calibration.intrinsics[camera].camera;
    const double w = calibration.resolution[camera].x();
    const double h = calibration.resolution[camera].y();
    nlohmann::json fov = nlohmann::json::object();
    // Angles are taken between opposite image edges through the centre, and between opposite
    // corners for the diagonal. For 640 x 480 the pairs are (0, 240) to (640, 240), (320, 0) to
    // (320, 480), and (0, 0) to (640, 480).
    fov["hfov_degrees"] = angleBetweenPixelsDegrees(model, Eigen::Vector2d(0.0, h / 2), Eigen::Vector2d(w, h / 2));
    fov["vfov_degrees"] = angleBetweenPixelsDegrees(model, Eigen::Vector2d(w / 2, 0.0), Eigen::Vector2d(w / 2, h));
    fov["dfov_degrees"] = angleBetweenPixelsDegrees(model, Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(w, h));
    return fov;
}

nlohmann::json buildReport(const Args &args, calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration, const CornerReportMap &reports) {
    // Supplies the current time; the other overload takes it as a parameter, so a caller can fix
    // the date in the report.
    return buildReport(args, dataset, calibration, reports, std::time(nullptr));
}

nlohmann::json buildReport(const Args &args, calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration, const CornerReportMap &reports,
                           std::time_t now) {
    const std::size_t cameraCount = dataset.cameraCount();
    nlohmann::json report = nlohmann::json::object();
    report["data"] = nlohmann::json::array();
    report["dataset_path"] = args.dataset_path;
    report["cam_model"] = args.cam_model;
    report["cameras"] = nlohmann::json::array();
    // Throws if the calibration holds fewer resolutions or intrinsics than the dataset has
    // cameras.
    for (std::size_t i = 0; i < cameraCount; ++i) report["cameras"].push_back(addFieldOfView(calibration, i));
    if (!args.base_calibration_path.empty()) {
        std::ifstream base(args.base_calibration_path);
        // Embedded as parsed, without interpretation. A file that cannot be opened shows up here
        // as a parse error.
        report["base_calibration"] = nlohmann::json::parse(base);
    }
    report["date"] = reportDate(now);

    const std::vector<std::int64_t> &timestamps = dataset.frameTimestamps();
    for (std::size_t f = 0; f < timestamps.size(); ++f) {
        for (std::size_t c = 0; c < cameraCount; ++c) {
            const auto it = reports.find(calibcore::FrameCameraKey{timestamps[f], c});
            // Frames where a camera saw no corners get no row, so frame_ind in the output can skip
            // values; it still counts positions in frameTimestamps().
            if (it == reports.end() || it->second.cornerIds.empty() || it->second.reprojectedCam.empty()) continue;
            report["data"].push_back(reportRow(it->second, timestamps[f], f, c));
        }
    }
    if (!args.report_path.empty()) writeJsonFile(args.report_path, report, "Could not write report file: %s");
    return report;
}

} // namespace calibration
} // namespace orvanta
