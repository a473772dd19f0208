#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_H

// The barometer model: calibrates barometric altitude against reference
// altitudes and fills a synced sample's calibrated altitude.

#include "odometry/control/synced_sample.h"

namespace odometry {

class DebugPublisher;

class Barometer {
public:
    enum class ReferenceKind : int { GNSS = 0, OTHER = 1 };

    virtual ~Barometer();
    virtual void reset() = 0;
    // An uncertainty of -1 keeps the model's own value.
    virtual void addReferenceAltitude(double altitude, double time, double uncertainty, ReferenceKind kind) = 0;
    virtual bool hasReference() const = 0;
    virtual void process(SyncedSample &sample) = 0;
    virtual void connectDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
