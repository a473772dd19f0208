/*
 * Converts each raw field reading with the calibration matrix and chooses its declination per
 * sample, so a world field overrides the configured value only for the sample that brings it. The
 * only state that changes is the flag that limits the warning to one per object.
 */
#include "odometry/sensors/magnetometer_state.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cmath>

namespace odometry {
namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

class MagnetometerStateImplementation : public MagnetometerState {
public:
    explicit MagnetometerStateImplementation(const Parameters &parameters)
        : declinationDegrees(parameters.core.magneticDeclinationDegrees),
          // Stored column by column, like every matrix of the record.
          imuToMagnetometer(Eigen::Map<const Eigen::Matrix3d>(parameters.imuToMagnetometer.data())) {}

    CalibratedMagnetometerSample addSample(const MagnetometerSample &sample) override {
        const Eigen::Vector3d &w = sample.worldField;
        // A NaN component counts as given, as any non-zero one does.
        const bool worldFieldGiven = !(w.x() == 0.0 && w.y() == 0.0 && w.z() == 0.0);
        const double declination = worldFieldGiven ? declinationOfWorldField(w) : declinationDegrees;
        // Tests the chosen value, so a world field pointing exactly north can trigger the warning
        // as well.
        if (declination == 0.0 && !warned) {
            warned = true;
            util::warn("Assuming zero declination with magnetometer sample(s). For better accuracy, use "
                       "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.");
        }
        return CalibratedMagnetometerSample{sample.time, imuToMagnetometer * sample.field, declination, w};
    }

private:
    const double declinationDegrees;
    const Eigen::Matrix3d imuToMagnetometer;
    bool warned = false;
};

} // namespace

MagnetometerState::~MagnetometerState() = default;

std::unique_ptr<MagnetometerState> MagnetometerState::build(const Parameters &parameters) {
    return std::make_unique<MagnetometerStateImplementation>(parameters);
}

double declinationOfWorldField(const Eigen::Vector3d &worldField) {
    // atan2 measures counterclockwise from east, and subtracting from 90 makes it clockwise from
    // north: east 1, north 1 gives 45. The result is not wrapped and runs from -90 to 270.
    return 90.0 - std::atan2(worldField.y(), worldField.x()) * DEGREES_PER_RADIAN;
}

} // namespace odometry
