#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_BIAS_KF_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_BIAS_KF_H

// One-state Kalman filter of the offset between barometric altitude and a
// reference altitude (GNSS or the odometry's own). Each reference is paired
// with the barometric altitude nearest to it in time from a short history.

#include "odometry/records/barometer_debug_record.h"
#include "odometry/records/synced_sample.h"

#include <memory>

namespace odometry {

struct Parameters;

class BarometerBiasKf {
public:
    virtual ~BarometerBiasKf();
    virtual void predict(double time) = 0;
    virtual void addReference(const AltitudeSample &reference) = 0;
    virtual void addBarometer(const AltitudeSample &barometer) = 0;
    // Subtracts the bias when there is one.
    virtual bool correct(double &altitude) const = 0;
    virtual bool hasBias() const = 0;
    virtual BarometerDebugRecord debugInfo() const = 0;

    // A negative `auxiliarySampleWindow` is refused.
    static std::unique_ptr<BarometerBiasKf> build(const Parameters &parameters);
};

} // namespace odometry

#endif
