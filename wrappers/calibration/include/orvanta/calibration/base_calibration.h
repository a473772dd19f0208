#ifndef ORVANTA_CALIBRATION_BASE_CALIBRATION_H
#define ORVANTA_CALIBRATION_BASE_CALIBRATION_H

// Reading an existing calibration.json as the starting point of a
// calibration run.

#include "calibcore/calibration/calibration.h"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <string>

namespace orvanta {
namespace calibration {

// Appends the file's cameras (models, camera-to-IMU transforms, vignette
// knots) to the record and sets its output transform and IMU values. Image
// sizes and the time offset are not read. The reader's own failures are
// reported the calibration tool's way; the JSON library's errors propagate.
void loadBaseCalibration(const std::string &path, calibcore::Calibration<double> &calibration);

// The same from the file's parsed content.
void readBaseCalibration(const nlohmann::json &json, calibcore::Calibration<double> &calibration);

// Checks that `key` holds an array of exactly `expected` numbers.
void readJsonArray(const nlohmann::json &camera, const std::string &key, std::size_t expected);

// The number under `key` (index < 0) or element `index` of its array.
double readJsonNumber(const nlohmann::json &camera, const std::string &key, int index = -1);

// Inverse of a rigid 4x4 transform from its blocks (no general inverse).
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform);

// The rotation block replaced by the rotation of its normalised quaternion.
Eigen::Matrix4d orthonormalizeRotation(const Eigen::Matrix4d &transform);

} // namespace calibration
} // namespace orvanta

#endif
