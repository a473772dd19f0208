/*
 * Copies the filter settings out of the parameters and refuses a window that cannot become a
 * buffer length. The finiteness test is needed for NaN, which would pass the sign comparison.
 */
#include "odometry/sensors/barometer_filter_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/error.h"

#include <cmath>

namespace odometry {

BarometerFilterSettings BarometerFilterSettings::fromParameters(const Parameters &parameters) {
    BarometerFilterSettings s;
    parameters::copyBarometerFilterSettings(s, parameters);
    // The window sizes the bias filter's history of readings.
    if (!std::isfinite(s.referenceWindow) || s.referenceWindow < 0)
        util::throwError("`auxiliarySampleWindow` must be a non-negative number of seconds, got %g.",
                         s.referenceWindow);
    return s;
}

} // namespace odometry
