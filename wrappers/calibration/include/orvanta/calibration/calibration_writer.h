#ifndef ORVANTA_CALIBRATION_CALIBRATION_WRITER_H
#define ORVANTA_CALIBRATION_CALIBRATION_WRITER_H

// The calibration tool's result as calibration.json, the system's one
// calibration file.

#include "calibcore/calibration/calibration.h"
#include "orvanta/calibration/args.h"

#include <nlohmann/json.hpp>

namespace orvanta {
namespace calibration {

// Converts the calibration and writes it to `args.output`, else to
// "<cache_folder>/output/calibration.json", else prints it; returns the value.
// `extrinsicsSource`, when given, supplies the camera-to-camera geometry.
// `imuCalibration` is the camera-IMU phase's calibration, whose IMU biases are
// written; null in visual-only mode. A file that cannot be written fails with
// "Could not write calibration file: <path>".
nlohmann::json writeCalibration(const Args &args, const calibcore::Calibration<double> &calibration,
                                const calibcore::Calibration<double> *extrinsicsSource,
                                const calibcore::Calibration<double> *imuCalibration);

// The conversion alone. Every camera gets "imuToCameraShiftSeconds" unless
// the shift is exactly 0.
nlohmann::json calibrationToJson(const calibcore::Calibration<double> &calibration,
                                 const calibcore::Calibration<double> *extrinsicsSource,
                                 const calibcore::Calibration<double> *imuCalibration, double imuToCameraShiftSeconds);

// A rigid transform as four rows of four numbers.
nlohmann::json poseToJsonMatrix(const calibcore::SE3d &transform);

} // namespace calibration
} // namespace orvanta

#endif
