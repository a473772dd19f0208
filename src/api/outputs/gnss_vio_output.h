#ifndef ORVANTA_API_OUTPUTS_GNSS_VIO_OUTPUT_H
#define ORVANTA_API_OUTPUTS_GNSS_VIO_OUTPUT_H

// The globally referenced form of one output: WGS-84 position, ENU motion
// and the angles derived from them. Filled once per use on the conversion
// thread, read-only afterwards.

#include "orvanta/vio_output.h"
#include "util/math/quaternion.h"

#include <array>
#include <memory>
#include <vector>

namespace util {
class GnssConverter;
}

namespace api {

class VioOutputImpl;

class GnssVioOutputImpl : public orvanta::GnssVioOutput {
public:
    using Matrix4 = std::array<std::array<double, 4>, 4>;

    GnssVioOutputImpl();

    // `output` is the converted output this global output is attached to;
    // its camera lists are copied here, so a later reuse of that output does
    // not change this object's camera poses.
    void fill(const VioOutputImpl &output, const util::GnssConverter &enu, orvanta::GnssVioOutputStatus status,
              const util::QuaternionWxyz &imuOrientation, const orvanta::Vector3d &imuForward);

    double getVelocityHeading() const override;
    double getHeading() const override;
    double getPitch() const override;
    double getRoll() const override;
    // Throws std::out_of_range for an index outside the camera lists.
    orvanta::CameraPose getEnuCameraPose(int cameraIndex, const orvanta::WgsCoordinates &enuOrigin) const override;

    util::QuaternionWxyz imuOrientation;
    orvanta::Vector3d imuForward{0.0, 0.0, 0.0};
    double time = 0.0;
    std::vector<Matrix4> cameraToOutput;
    std::vector<std::shared_ptr<const orvanta::Camera>> cameras;

private:
    // The forward direction in ENU; false when imuForward is not given.
    bool forwardInEnu(double &x, double &y, double &z) const;
};

// "VIO", "GNSS" or "VPS"; other values throw
// "Orvanta error: invalid GnssVioOutputStatus status".
const char *gnssStatusName(orvanta::GnssVioOutputStatus status);

} // namespace api

#endif
