#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_AFT_OUTPUT_CONVERTER_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_AFT_OUTPUT_CONVERTER_H

// The sliding-window back end's output converter. It writes the odometry's
// own output record, so it lives here rather than with the back end, which
// is given it through the parts table.

#include "aft/window/output_converter.h"

#include <memory>

namespace odometry {

struct Parameters;

// Reads nothing from the parameters; the key-frame creator names map points
// by their feature tracks and must outlive the converter.
std::unique_ptr<aft::OutputConverter> buildAftOutputConverter(const Parameters &parameters,
                                                              const aft::KeyFrameCreator &keyFrameCreator);

} // namespace odometry

#endif
