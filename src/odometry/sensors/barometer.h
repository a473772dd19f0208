#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_H

// The barometer model: turns the barometer and altitude inputs of each synced
// sample into calibrated altitudes in the vertical frame of the reference
// altitudes it is given. References arrive through the calibration face;
// samples pass through process(), which fills the sample's calibrated
// altitude (and, in the attitude-and-heading mode, its filter altitude).

#include "odometry/records/synced_sample.h"

#include <memory>
#include <optional>

namespace odometry {

class DebugPublisher;
struct Parameters;

class BarometerCalibration {
public:
    // GNSS and odometry references calibrate the barometric formula;
    // visual-positioning ones only feed the altitude filters.
    enum class ReferenceKind : int { GNSS_OR_ODOMETRY = 0, VISUAL_POSITIONING = 1 };

    // Restarts the calibration of the formula and of the bias.
    virtual void reset() = 0;
    // A vertical variance > 0 scales the reference's own variance; -1 keeps it.
    virtual void addReferenceAltitude(double altitude, double time, double verticalVariance, ReferenceKind kind) = 0;
    // Whether any reference ever arrived; a reset does not clear it.
    virtual bool hasReference() const = 0;

protected:
    ~BarometerCalibration() = default;
};

class Barometer : public BarometerCalibration {
public:
    virtual ~Barometer();
    virtual void process(SyncedSample &sample) = 0;
    // The last altitude that the bias filter calibrated.
    virtual std::optional<AltitudeSample> calibratedAltitude() const = 0;
    virtual void connectDebugPublisher(DebugPublisher *publisher) = 0;

    // ahrs: also run the two-state altitude filter.
    static std::unique_ptr<Barometer> build(const Parameters &parameters, bool ahrs);
};

} // namespace odometry

#endif
