/*
 * Converts pressure to altitude relative to a base that a reference and a barometer reading set
 * together. The two may arrive in either order: the later one completes the pair in
 * calibrateIfPaired(), which uses up both. Until the first pairing addSample() returns nothing.
 */
#include "odometry/sensors/barometer_state.h"

#include "odometry/records/debug_api.h"
#include "parameters/parameters.h"

#include <cmath>

namespace odometry {
namespace {

constexpr double SEA_LEVEL_PRESSURE = 101325.0; // Pa
constexpr double FORMULA_EXPONENT = 0.19026666907849246;
constexpr double STANDARD_TEMPERATURE = 288.15; // K
constexpr double LAPSE_RATE = 0.0065; // K/m
constexpr double RECALIBRATION_SPACING = 5.0; // s

class BarometerStateImplementation : public BarometerState {
public:
    explicit BarometerStateImplementation(const Parameters &parameters) : core(parameters.core) {}

    std::optional<AltitudeSample> addSample(const BarometerSample &sample) override {
        latest = sample;
        // Readings without a temperature keep the last known one for the next calibration.
        if (sample.temperature) lastTemperature = sample.temperature;
        if (publisher)
            publisher->onRawAltitude(
                AltitudeSample{sample.time, static_cast<float>(standardAltitude(sample.pressure)), 0.0});
        // Done before the conversion, so the reading that completes a pair is itself converted:
        // its pressure ratio is 1 and the result is the reference altitude.
        if (pending) calibrateIfPaired();
        if (!calibrated) return std::nullopt;
        // The sample is in hPa and the base in Pa, hence the factor 100. With a base of 100000 Pa,
        // 288.15 K and 50 m, a reading of 990 hPa gives about 84.7 + 50 = 134.7 m.
        const double altitude = (1.0 - std::pow(100.0 * sample.pressure / basePressure, FORMULA_EXPONENT)) *
                                    (baseTemperature / LAPSE_RATE) +
                                baseAltitude;
        return AltitudeSample{sample.time, static_cast<float>(altitude), 0.0};
    }

    void addReferenceAltitude(double altitude, double time) override {
        // After a calibration at 100 s, a reference at 105 s is ignored and one at 105.1 s is
        // taken. The old base stays in use until the new reference is paired.
        if (calibrated && time - calibrationTime <= RECALIBRATION_SPACING) return;
        pending = Reference{time, altitude};
        calibrateIfPaired();
    }

    bool isCalibrated() const override { return calibrated; }

    // Clearing the flag also lifts the spacing rule, so the next reference is accepted at once.
    void reset() override { calibrated = false; }

    void connectDebugPublisher(DebugPublisher *connected) override { publisher = connected; }

private:
    struct Reference {
        double time;
        double altitude;
    };

    // Calibrates with the pending reference when the latest reading lies
    // within the pairing window of it.
    void calibrateIfPaired() {
        if (!pending || !latest) return;
        if (std::abs(pending->time - latest->time) > core.auxiliarySampleWindow) return;
        basePressure = 100.0 * latest->pressure;
        baseTemperature = lastTemperature ? *lastTemperature : STANDARD_TEMPERATURE;
        baseAltitude = pending->altitude;
        // The spacing counts from the reference's time, not from the reading's.
        calibrationTime = pending->time;
        pending.reset();
        // The next reference therefore has to wait for a fresh reading.
        latest.reset();
        calibrated = true;
    }

    const ParametersCore core;
    std::optional<Reference> pending;
    bool calibrated = false;
    double basePressure = SEA_LEVEL_PRESSURE;
    double baseTemperature = STANDARD_TEMPERATURE;
    double baseAltitude = 0.0;
    double calibrationTime = 0.0;
    std::optional<double> lastTemperature;
    std::optional<BarometerSample> latest;
    DebugPublisher *publisher = nullptr;
};

} // namespace

BarometerState::~BarometerState() = default;

std::unique_ptr<BarometerState> BarometerState::build(const Parameters &parameters) {
    return std::make_unique<BarometerStateImplementation>(parameters);
}

// Uses fixed sea-level constants and no calibration: 1013.25 hPa gives 0 m.
double standardAltitude(double pressureHectopascals) {
    return (1.0 - std::pow(100.0 * pressureHectopascals / SEA_LEVEL_PRESSURE, FORMULA_EXPONENT)) *
           (STANDARD_TEMPERATURE / LAPSE_RATE);
}

} // namespace odometry
