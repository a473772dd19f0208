#include "odometry/sensors/barometer_filter_settings.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cmath>

namespace odometry {

BarometerFilterSettings BarometerFilterSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    BarometerFilterSettings s;
    s.referenceWindow = core.auxiliarySampleWindow;
    s.biasInitialStd = core.barometerKfInitialStd3;
    s.biasProcessStd = core.barometerKfInitialStd4;
    s.altitudeInitialStd = core.barometerKfInitialStd1;
    s.altitudeProcessStd = core.barometerKfInitialStd2;
    s.outlierGate = core.barometerOutlierGate;
    s.useBias = core.useBarometerBias;
    // The window sizes the bias filter's history of readings.
    if (!std::isfinite(s.referenceWindow) || s.referenceWindow < 0)
        util::throwError("`auxiliarySampleWindow` must be a non-negative number of seconds, got %g.",
                         s.referenceWindow);
    return s;
}

} // namespace odometry
