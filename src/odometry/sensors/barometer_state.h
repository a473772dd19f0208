#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_STATE_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_STATE_H

// Pressure to altitude with the standard-atmosphere barometric formula,
// calibrated against one reference altitude at a time: the pressure and
// temperature measured when the reference was taken become the formula's
// base. A later reference re-calibrates only when it comes more than 5 s
// after the last calibration.

#include "odometry/records/synced_sample.h"

#include <memory>
#include <optional>

namespace odometry {

class DebugPublisher;
struct Parameters;

class BarometerState {
public:
    virtual ~BarometerState();
    // The calibrated altitude of the reading (variance 0); nothing while
    // uncalibrated.
    virtual std::optional<AltitudeSample> addSample(const BarometerSample &sample) = 0;
    virtual void addReferenceAltitude(double altitude, double time) = 0;
    virtual bool isCalibrated() const = 0;
    // Uncalibrated again; the pending reference and the readings survive.
    virtual void reset() = 0;
    virtual void connectDebugPublisher(DebugPublisher *publisher) = 0;

    // Keeps its own copy of the core block.
    static std::unique_ptr<BarometerState> build(const Parameters &parameters);
};

// Altitude (m) of a pressure (hPa) in the standard atmosphere.
double standardAltitude(double pressureHectopascals);

} // namespace odometry

#endif
