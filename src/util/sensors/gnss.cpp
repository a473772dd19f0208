/*
 * Converts positions between geodetic coordinates, ECEF and a local ENU frame. The free functions
 * do the geometry, while a GnssConverter keeps the origin's ECEF position and both rotations so
 * that they are not recomputed for each point. Going to ENU subtracts the origin and then rotates;
 * coming back rotates and then adds it. Angles are degrees at the interfaces and radians inside.
 */
#include "util/sensors/gnss.h"

#include <cmath>

namespace util {
namespace {

constexpr double DEGREES_TO_RADIANS = 3.141592653589793 / 180;
constexpr double RADIANS_TO_DEGREES = 180 / 3.141592653589793;
constexpr int MAX_EVALUATIONS = 1000;

} // namespace

Eigen::Vector3d wgsToEcef(const orvanta::WgsCoordinates &wgs, const Ellipsoid &ellipsoid) {
    const double a = ellipsoid.semiMajorAxis, e2 = ellipsoid.eccentricitySquared;
    const double lat = wgs.latitude * DEGREES_TO_RADIANS, lon = wgs.longitude * DEGREES_TO_RADIANS;
    const double sinLat = std::sin(lat), cosLat = std::cos(lat);
    // Distance along the ellipsoid normal from the surface to the polar axis: a at the equator,
    // about 6399594 m at the WGS-84 poles.
    const double n = a / std::sqrt(1 - e2 * sinLat * sinLat);
    const double h = wgs.altitude;
    return Eigen::Vector3d((n + h) * cosLat * std::cos(lon), (n + h) * cosLat * std::sin(lon),
                           (n * (1 - e2) + h) * sinLat);
}

orvanta::WgsCoordinates ecefToWgs(const Eigen::Vector3d &ecef, const Ellipsoid &ellipsoid) {
    const double a = ellipsoid.semiMajorAxis, e2 = ellipsoid.eccentricitySquared;
    const double x = ecef.x(), y = ecef.y(), z = ecef.z();
    const double p = std::sqrt(x * x + y * y);
    const double lon = std::atan2(y, x);
    // Exact for a point at height 0, where z / p = (1 − e²) tan φ. With p = 0 atan2 still gives
    // ±90 degrees.
    double lat = std::atan2(z, (1 - e2) * p);
    // Far below any ordinary height, so the first pass cannot meet the height test and a second
    // one checks it.
    double previousHeight = -1000000;
    double nextLat = lat, h = 0;
    for (int evaluation = 1; evaluation <= MAX_EVALUATIONS; ++evaluation) {
        const double sinLat = std::sin(lat), cosLat = std::cos(lat);
        const double n = a / std::sqrt(1 - e2 * sinLat * sinLat);
        // p / cos φ − N loses all precision as cos φ -> 0 (and divides by
        // zero on the polar axis); the equivalent z / sin φ − N(1 − e²) is
        // exact there, so take whichever divisor is the larger.
        h = std::abs(cosLat) >= std::abs(sinLat) ? p / cosLat - n : z / sinLat - n * (1 - e2);
        // Follows from p = (N + h) cos φ and z = (N(1 − e²) + h) sin φ, using the height just
        // found.
        nextLat = std::atan2(z, (1 - e2 * n / (n + h)) * p);
        // Both must settle: 1e-10 rad is about 0.6 mm on the ground. If they do not, the last
        // estimate is returned without an error.
        if (std::abs(nextLat - lat) < 1e-10 && std::abs(h - previousHeight) < 1e-6) break;
        lat = nextLat;
        previousHeight = h;
    }
    return {nextLat * RADIANS_TO_DEGREES, lon * RADIANS_TO_DEGREES, h};
}

// At latitude 0, longitude 0 the rows are (0, 1, 0), (0, 0, 1) and (1, 0, 0): up is the ECEF x
// axis.
Eigen::Matrix3d ecefToEnuRotation(double latitudeDegrees, double longitudeDegrees) {
    const double lat = latitudeDegrees * DEGREES_TO_RADIANS, lon = longitudeDegrees * DEGREES_TO_RADIANS;
    const double sinLat = std::sin(lat), cosLat = std::cos(lat), sinLon = std::sin(lon), cosLon = std::cos(lon);
    Eigen::Matrix3d r;
    // clang-format off
    r << -sinLon, cosLon, 0,
        -sinLat * cosLon, -sinLat * sinLon, cosLat,
        cosLat * cosLon, cosLat * sinLon, sinLat;
    // clang-format on
    return r;
}

Eigen::Vector3d wgsToEnuAt(const orvanta::WgsCoordinates &point, const orvanta::WgsCoordinates &origin) {
    return ecefToEnuRotation(origin.latitude, origin.longitude) * (wgsToEcef(point) - wgsToEcef(origin));
}

GnssConverter::GnssConverter()
    : originEcef(Eigen::Vector3d::Zero()), ecefToEnu(Eigen::Matrix3d::Zero()), enuToEcef(Eigen::Matrix3d::Zero()) {}

GnssConverter GnssConverter::fromOrigin(const orvanta::WgsCoordinates &origin) {
    GnssConverter converter;
    converter.originEcef = wgsToEcef(origin);
    converter.ecefToEnu = ecefToEnuRotation(origin.latitude, origin.longitude);
    // The rows are orthonormal, so the transpose is the inverse.
    converter.enuToEcef = converter.ecefToEnu.transpose();
    return converter;
}

GnssConverter GnssConverter::fromOriginAtZeroAltitude(const orvanta::WgsCoordinates &origin) {
    return fromOrigin({origin.latitude, origin.longitude, 0.0});
}

Eigen::Vector3d GnssConverter::wgsToEnu(const orvanta::WgsCoordinates &wgs) const {
    return ecefToEnu * (wgsToEcef(wgs) - originEcef);
}

orvanta::WgsCoordinates GnssConverter::enuToWgs(const Eigen::Vector3d &enu) const {
    return ecefToWgs(enuToEcef * enu + originEcef);
}

orvanta::WgsCoordinates GnssConverter::enuToWgs(const orvanta::Vector3d &enu) const {
    return enuToWgs(Eigen::Vector3d(enu.x, enu.y, enu.z));
}

} // namespace util
