#include "orvanta/calibration/calibration_phases.h"

#include "util/error.h"

namespace orvanta {
namespace calibration {

std::unique_ptr<CalibrationPhases> createCalibrationPhases(const Args &) {
    // The camera and camera-IMU estimators are not part of this build yet.
    util::throwReportedError("Calibration phases are not available in this build.");
}

} // namespace calibration
} // namespace orvanta
