#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_KF_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_KF_H

// Two-state Kalman filter of altitude and barometer offset, for the mode in
// which the barometer is the only altitude source between references: a
// reference measures the altitude, a barometric altitude measures altitude
// plus offset. Both states are random walks.

#include "odometry/records/barometer_debug_record.h"
#include "odometry/records/synced_sample.h"

#include <memory>

namespace odometry {

struct Parameters;

class BarometerKf {
public:
    virtual ~BarometerKf();
    // The first call starts the filter; inputs before it are ignored.
    virtual void predict(double time) = 0;
    // Ignored unless the bias filter is enabled.
    virtual void addReference(const AltitudeSample &reference) = 0;
    virtual void addBarometer(const AltitudeSample &barometer) = 0;
    virtual bool altitude(double &out) const = 0;
    // Subtracts the offset state when there is an altitude.
    virtual bool correct(double &altitude) const = 0;
    virtual double altitudeVariance() const = 0;
    virtual void setAltitude(double altitude) = 0;
    virtual bool isInitialized() const = 0;
    virtual BarometerDebugRecord debugInfo() const = 0;

    static std::unique_ptr<BarometerKf> build(const Parameters &parameters);
};

} // namespace odometry

#endif
