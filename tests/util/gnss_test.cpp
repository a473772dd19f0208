/*
 * Checks conversions between latitude, longitude and altitude, earth-centred coordinates (ECEF)
 * and a local east-north-up frame, along with the lookup of lidar models by name. Most position
 * tests convert there and back and compare with the start. They concentrate on the poles, where
 * longitude loses its meaning and formulas that divide by the distance from the axis break down.
 * Angles are in degrees and lengths in metres.
 */
#include "util/sensors/gnss.h"
#include "util/sensors/lidar_model.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvanta::WgsCoordinates;

// Longitude is meaningless on the polar axis: compare positions there.
void expectSamePlace(const WgsCoordinates &a, const WgsCoordinates &b, double metres) {
    EXPECT_NEAR(a.latitude, b.latitude, 1e-9);
    EXPECT_NEAR(a.altitude, b.altitude, metres);
    // The distance in space replaces a longitude check: at a pole two different longitudes are the
    // same point, while elsewhere a wrong longitude shows up here as metres.
    EXPECT_LT((util::wgsToEcef(a) - util::wgsToEcef(b)).norm(), metres);
}

TEST(WgsToEcef, KnownPoints) {
    const double a = 6378137.0;
    // The polar radius, derived from the equatorial one: b = a * sqrt(1 - e^2).
    const double b = a * std::sqrt(1 - util::WGS84_ELLIPSOID.eccentricitySquared);
    EXPECT_TRUE(util::wgsToEcef({0, 0, 0}).isApprox(Eigen::Vector3d(a, 0, 0), 1e-15));
    // Longitude 90 on the equator lies on the +Y axis, and altitude simply lengthens the vector.
    EXPECT_TRUE(util::wgsToEcef({0, 90, 10}).isApprox(Eigen::Vector3d(0, a + 10, 0), 1e-15));
    EXPECT_NEAR(util::wgsToEcef({90, 0, 0}).z(), b, 1e-8);
    // At the south pole altitude points towards -Z, so 100 m up makes z more negative.
    EXPECT_NEAR(util::wgsToEcef({-90, 0, 100}).z(), -(b + 100), 1e-8);
}

TEST(EcefToWgs, RoundTripsAtAllLatitudesIncludingPoles) {
    // Covers both signs, the equator, values on either side of 45 degrees, and the poles
    // themselves.
    for (double latitude : {-90.0, -89.9999999, -60.0, -45.0, -1e-7, 0.0, 30.0, 44.9, 45.1, 60.123, 89.99, 90.0}) {
        for (double altitude : {-400.0, 0.0, 1234.5, 40000.0}) {
            const WgsCoordinates wgs{latitude, 24.9, altitude};
            SCOPED_TRACE(testing::Message() << latitude << " " << altitude);
            expectSamePlace(util::ecefToWgs(util::wgsToEcef(wgs)), wgs, 1e-6);
        }
    }
    const WgsCoordinates helsinki{60.17, 24.94, 15.0};
    EXPECT_NEAR(util::ecefToWgs(util::wgsToEcef(helsinki)).longitude, 24.94, 1e-12);
    // A western longitude must come back negative, not as 208.8.
    EXPECT_NEAR(util::ecefToWgs(util::wgsToEcef({-33.9, -151.2, 0})).longitude, -151.2, 1e-12);
}

TEST(EcefToWgs, ExactOnAndNearPolarAxis) {
    const double b = 6378137.0 * std::sqrt(1 - util::WGS84_ELLIPSOID.eccentricitySquared);
    for (double sign : {1.0, -1.0}) {
        const WgsCoordinates onAxis = util::ecefToWgs(Eigen::Vector3d(0, 0, sign * (b + 250.0)));
        // Exact equality: on the axis the latitude has to be 90 itself, not a rounded neighbour.
        EXPECT_EQ(onAxis.latitude, sign * 90.0);
        EXPECT_NEAR(onAxis.altitude, 250.0, 1e-6);
        // Micrometres to metres from the axis.
        for (double degreesFromPole : {1e-15, 1e-12, 1e-10, 1e-8, 1e-5}) {
            for (double altitude : {-100.0, 0.0, 8848.0}) {
                const WgsCoordinates wgs{sign * (90.0 - degreesFromPole), 33.0, altitude};
                const WgsCoordinates back = util::ecefToWgs(util::wgsToEcef(wgs));
                SCOPED_TRACE(testing::Message() << sign << " " << degreesFromPole << " " << altitude);
                // Dividing by the cosine of the latitude would magnify rounding errors here, so
                // altitude is compared at micrometre level for each tiny offset.
                EXPECT_NEAR(back.altitude, altitude, 1e-6);
                EXPECT_NEAR(back.latitude, wgs.latitude, 1e-11);
            }
        }
    }
}

TEST(GnssConverter, OriginIsZeroAndAxesPointEastNorthUp) {
    // On the equator at longitude 0 the local axes coincide with ECEF axes, so the expected
    // vectors can be written down by hand.
    const util::GnssConverter equator = util::GnssConverter::fromOrigin({0, 0, 0});
    EXPECT_LT(equator.wgsToEnu({0, 0, 0}).norm(), 1e-9);
    // At latitude 0, longitude 0, east is +Y, north +Z and up +X in ECEF.
    const Eigen::Vector3d origin = util::wgsToEcef({0, 0, 0});
    EXPECT_TRUE((util::wgsToEcef(equator.enuToWgs(Eigen::Vector3d(1, 0, 0))) - origin)
                    .isApprox(Eigen::Vector3d(0, 1, 0), 1e-6));
    EXPECT_TRUE((util::wgsToEcef(equator.enuToWgs(Eigen::Vector3d(0, 1, 0))) - origin)
                    .isApprox(Eigen::Vector3d(0, 0, 1), 1e-6));
    // Uses the project's own vector type, so this overload is exercised as well as the Eigen one.
    const WgsCoordinates up = equator.enuToWgs(orvanta::Vector3d{0, 0, 1});
    EXPECT_NEAR(up.altitude, 1.0, 1e-7);
    EXPECT_NEAR(up.latitude, 0.0, 1e-12);
    EXPECT_NEAR(up.longitude, 0.0, 1e-12);
}

TEST(GnssConverter, RoundTripsKilometresAwayAtSeveralLatitudes) {
    // At the poles east and north still follow from the origin's longitude, so the local frame
    // stays defined there.
    for (double latitude : {-90.0, -70.0, -12.5, 0.0, 45.0, 89.999, 90.0}) {
        const WgsCoordinates origin{latitude, -120.0, 300.0};
        const util::GnssConverter converter = util::GnssConverter::fromOrigin(origin);
        SCOPED_TRACE(latitude);
        expectSamePlace(converter.enuToWgs(Eigen::Vector3d::Zero()), origin, 1e-6);
        for (const Eigen::Vector3d &enu : {Eigen::Vector3d(5000, -3000, 20), Eigen::Vector3d(-250, 12000, -100)}) {
            const WgsCoordinates wgs = converter.enuToWgs(enu);
            EXPECT_LT((converter.wgsToEnu(wgs) - enu).norm(), 1e-6);
            // The one-off function must agree with a converter built for the same origin.
            EXPECT_LT((util::wgsToEnuAt(wgs, origin) - enu).norm(), 1e-6);
        }
    }
}

TEST(GnssConverter, ZeroAltitudeOriginIgnoresAltitude) {
    const util::GnssConverter a = util::GnssConverter::fromOriginAtZeroAltitude({61.5, 23.8, 500});
    const util::GnssConverter b = util::GnssConverter::fromOrigin({61.5, 23.8, 0});
    const WgsCoordinates point{61.51, 23.79, 120};
    // Exact equality holds because both converters start from the same origin once the 500 m are
    // dropped.
    EXPECT_EQ(a.wgsToEnu(point), b.wgsToEnu(point));
    // A point at the origin's own latitude and longitude has its full altitude as the up
    // coordinate.
    EXPECT_NEAR(a.wgsToEnu({61.5, 23.8, 500}).z(), 500.0, 1e-6);
}

TEST(LidarModelFromName, ExactNamesOnly) {
    const struct {
        const char *name;
        int id;
    } known[] = {{"Livox MID-70", 0},
                 {"Ouster OS0-64", 1},
                 {"Hesai PandarXT-32", 2},
                 {"RoboSense M1", 3},
                 {"RoboSense M1 XYZIRT", 4}};
    for (const auto &k : known) EXPECT_EQ(util::lidarModelFromName(k.name), k.id) << k.name;
    // Differences in case, surrounding spaces, punctuation or length are refused. The last entry
    // is a known name plus a null byte, 13 characters in all, which a comparison of C strings
    // would accept.
    const std::string unknown[] = {"robosense m1",
                                   "RoboSense M1 ",
                                   " RoboSense M1",
                                   "Livox MID70",
                                   "",
                                   "RoboSense M1 XYZ",
                                   std::string("RoboSense M1\0", 13)};
    for (const std::string &name : unknown) {
        // The message shows the name only up to its first null byte, so the expected text is built
        // through c_str() as well.
        EXPECT_EQ(errorOf([&] { util::lidarModelFromName(name); }),
                  "Orvanta error: Unknown lidar model `" + std::string(name.c_str()) + "`.")
            << name;
    }
}

} // namespace
