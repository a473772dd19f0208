#ifndef ORVANTA_ODOMETRY_RECORDS_BAROMETER_DEBUG_RECORD_H
#define ORVANTA_ODOMETRY_RECORDS_BAROMETER_DEBUG_RECORD_H

namespace odometry {

// What an altitude filter reports to a debug tool; missing values are 0.
struct BarometerDebugRecord {
    double time = 0.0; // of the last prediction
    float referenceAltitude = 0.0f;
    float barometerAltitude = 0.0f;
    float correctedBarometerAltitude = 0.0f;
};

} // namespace odometry

#endif
