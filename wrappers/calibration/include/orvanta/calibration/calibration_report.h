#ifndef ORVANTA_CALIBRATION_CALIBRATION_REPORT_H
#define ORVANTA_CALIBRATION_CALIBRATION_REPORT_H

// The report of a calibration run: what was calibrated and when, each
// camera's field of view, and per image the detected corners beside their
// projections through each phase's final calibration.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/io/dataset_io.h"
#include "orvanta/calibration/args.h"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <ctime>
#include <unordered_map>
#include <vector>

namespace orvanta {
namespace calibration {

// What the run keeps of one image for the report.
struct CornerReport {
    std::vector<std::int32_t> cornerIds;
    calibcore::Vector2dList detected; // in the order of cornerIds
    // Indexed by target corner id; reprojectedCamImu is empty when the
    // camera-IMU phase did not run or did not project this image.
    calibcore::Vector2dList reprojectedCam;
    calibcore::Vector2dList reprojectedCamImu;
    // Also by target corner id: (polar, azimuth) in radians of the corner as
    // the camera sees it with each phase's poses; empty when not computed.
    calibcore::Vector2dList viewAnglesCam;
    calibcore::Vector2dList viewAnglesCamImu;
};

using CornerReportMap = std::unordered_map<calibcore::FrameCameraKey, CornerReport, calibcore::FrameCameraKeyHash>;

// An empty map sized as the run's other per-image maps.
CornerReportMap makeCornerReportMap();

// Builds the report, dated now in local time, and writes it to
// `args.report_path` when set ("Could not write report file: <path>" when it
// cannot be written).
nlohmann::json buildReport(const Args &args, calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration, const CornerReportMap &reports);

// The same with the report's time given (seconds since the epoch).
nlohmann::json buildReport(const Args &args, calibcore::VioDataset &dataset,
                           const calibcore::Calibration<double> &calibration, const CornerReportMap &reports,
                           std::time_t now);

// "hfov_degrees", "vfov_degrees" and "dfov_degrees" of one camera.
nlohmann::json addFieldOfView(const calibcore::Calibration<double> &calibration, std::size_t camera);

// Angle between the viewing rays of two pixels; 0 when either cannot be
// unprojected.
double angleBetweenPixelsDegrees(const calibcore::CameraVariant &camera, const Eigen::Vector2d &a,
                                 const Eigen::Vector2d &b);

} // namespace calibration
} // namespace orvanta

#endif
