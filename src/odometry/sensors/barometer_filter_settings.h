#ifndef ORVANTA_ODOMETRY_SENSORS_BAROMETER_FILTER_SETTINGS_H
#define ORVANTA_ODOMETRY_SENSORS_BAROMETER_FILTER_SETTINGS_H

// The settings the two barometric altitude filters read.

namespace odometry {

struct Parameters;

struct BarometerFilterSettings {
    double referenceWindow = 1.2; // s between a reference and its reading
    double biasInitialStd = 0.1;
    double biasProcessStd = 0.1;
    double altitudeInitialStd = 10000.0;
    double altitudeProcessStd = 1.0;
    double outlierGate = -1.0; // > 0: chi-squared gate on references
    bool useBias = true;

    // Refuses a negative or non-finite window.
    static BarometerFilterSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
