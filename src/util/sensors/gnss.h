#ifndef ORVANTA_UTIL_SENSORS_GNSS_H
#define ORVANTA_UTIL_SENSORS_GNSS_H

// WGS-84 geodetic coordinates <-> Earth-centred Earth-fixed (ECEF) <-> a local
// east-north-up (ENU) frame at a chosen origin. Latitude and longitude in
// degrees, everything else in metres.

#include "orvanta/types.h"

#include <Eigen/Core>

namespace util {

struct Ellipsoid {
    double semiMajorAxis;
    double semiMinorAxis; // carried for completeness; the conversions use a and e²
    double eccentricitySquared;
};

// e² is a constant of its own, not derived from a and b.
constexpr Ellipsoid WGS84_ELLIPSOID{6378137.0, 6356752.31424518, 0.006694379990141061};

Eigen::Vector3d wgsToEcef(const orvanta::WgsCoordinates &wgs, const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);

// Accurate everywhere outside the Earth's core, the poles and the polar axis included.
orvanta::WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, const Ellipsoid &ellipsoid = WGS84_ELLIPSOID);

// Rows: east, north, up at the given latitude and longitude.
Eigen::Matrix3d ecefToEnuRotation(double latitudeDegrees, double longitudeDegrees);

// ENU of `point` relative to `origin` (its altitude included), without keeping a converter.
Eigen::Vector3d wgsToEnuAt(const orvanta::WgsCoordinates &point, const orvanta::WgsCoordinates &origin);

// Converter for one origin, built once and used for many points. A
// default-constructed converter is all zeros and stands for "no origin yet".
class GnssConverter {
public:
    GnssConverter();
    static GnssConverter fromOrigin(const orvanta::WgsCoordinates &origin);
    // The origin's altitude is ignored and taken as 0.
    static GnssConverter fromOriginAtZeroAltitude(const orvanta::WgsCoordinates &origin);

    Eigen::Vector3d wgsToEnu(const orvanta::WgsCoordinates &wgs) const;
    orvanta::WgsCoordinates enuToWgs(const Eigen::Vector3d &enu) const;
    orvanta::WgsCoordinates enuToWgs(const orvanta::Vector3d &enu) const;

private:
    Eigen::Vector3d originEcef;
    Eigen::Matrix3d ecefToEnu;
    Eigen::Matrix3d enuToEcef;
};

} // namespace util

#endif
