#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_AFT_OUTPUT_CONVERTER_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_AFT_OUTPUT_CONVERTER_H

// The sliding-window session's output converter.

#include "odometry/windowsession/output_converter.h"

#include <memory>

namespace odometry {

struct Parameters;

// Reads the gravity from the parameters; the estimator names map points by
// their feature tracks and must outlive the converter.
std::unique_ptr<aft::OutputConverter> buildAftOutputConverter(const Parameters &parameters,
                                                              const slam::SlamAft &estimator);

} // namespace odometry

#endif
