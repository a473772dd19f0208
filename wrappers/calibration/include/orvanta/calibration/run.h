#ifndef ORVANTA_CALIBRATION_RUN_H
#define ORVANTA_CALIBRATION_RUN_H

// The calibration tool's entry point, as the Python module calls it.

#include "orvanta/calibration/args.h"
#include "orvanta/export.h"

#include <string>

namespace orvanta {
namespace calibration {

// Checks and completes `args` in place, calibrates the dataset's cameras (and,
// unless visual-only, their transforms to the IMU), writes calibration.json
// and returns {"calibration": ..., "report": ...} as compact JSON. Empty when
// the dataset path does not exist or no target corner was found. Failures
// throw std::runtime_error("Orvanta <message>").
ORVANTA_EXPORT std::string run(Args &args);

} // namespace calibration
} // namespace orvanta

#endif
