#ifndef ORVANTA_CALIBCORE_CALIBRATION_PATTERN_KINDS_H
#define ORVANTA_CALIBCORE_CALIBRATION_PATTERN_KINDS_H

// The target kinds; each fills the owner's geometry lists when built.

#include "calibcore/calibration/calibration_pattern.h"

#include <nlohmann/json_fwd.hpp>

#include <opencv2/core.hpp>

namespace calibcore {
namespace pattern_kinds {

std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(const nlohmann::json &definition, CalibrationPattern &owner);
std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(const nlohmann::json &definition,
                                                             CalibrationPattern &owner);
std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(const nlohmann::json &definition, CalibrationPattern &owner);
std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(const nlohmann::json &definition,
                                                             CalibrationPattern &owner);
std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(const nlohmann::json &definition,
                                                                     CalibrationPattern &owner);

// The high byte of every 16-bit pixel (the image is tightly packed).
cv::Mat highBytes(const ManagedImage<std::uint16_t> &image);

// JSON readers that refuse a number with a fraction where an integer is due.
int readInt(const nlohmann::json &object, const char *key);
double readDouble(const nlohmann::json &object, const char *key);

// Refuses a grid without rows or columns: "<kind> needs at least one row and
// one column, got <cols>x<rows>.".
void requirePositiveGrid(int cols, int rows, const char *kind);

} // namespace pattern_kinds
} // namespace calibcore

#endif
