/*
 * Tests the global output that places a local odometry result on the Earth and derives heading,
 * pitch, roll and camera poses from it. The angle tests set single fields on an otherwise default
 * output, while the placement and camera tests use FilledOutput, which runs the whole fill step
 * from a known local pose and origin. World axes are x east, y north and z up throughout. Camera
 * poses are checked around several origins and after the source output has been changed.
 */
#include "api/outputs/output_fixture.h"
#include "api/public/public_conversions.h"
#include "orvanta/helpers.h"
#include "support/exception_message.h"
#include "util/sensors/gnss.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// The public quaternion takes w last, while Eigen's own constructor takes it first, so the parts
// are copied by name.
orvanta::Quaternion publicQuaternion(const Eigen::Matrix3d &localToWorld) {
    const Eigen::Quaterniond q(localToWorld);
    return {q.x(), q.y(), q.z(), q.w()};
}

// Bearings run clockwise from north within 0 to 360, so west is 270 rather than -90. Vertical
// speed is ignored: (1, 1, 3) gives 45. When horizontal speed is nearly zero the heading is 0,
// although (0.00001, 0, 5) points east.
TEST(GnssVioOutput, VelocityHeadingIsACompassBearing) {
    struct Case {
        orvanta::Vector3d velocity;
        double heading;
    };
    const Case cases[] = {
        {{1, 0, 0}, 90},   {{0, 1, 0}, 0},  {{0, -1, 0}, 180},
        {{-1, 0, 0}, 270}, {{1, 1, 3}, 45}, {{0.00001, 0, 5}, 0}, // too slow horizontally
    };
    for (const Case &c : cases) {
        api::GnssVioOutputImpl output;
        output.velocity = c.velocity;
        EXPECT_NEAR(output.getVelocityHeading(), c.heading, 1e-9) << c.velocity.x << " " << c.velocity.y;
    }
}

// The forward vector is in IMU coordinates. In "yawed to west" a quarter turn about z takes y to
// -x, hence 270. In "30 degrees up, south" the turned vector is (0, -0.87, 0.5), whose height
// gives pitch 30. A zero forward vector means none was given, and both angles are then -1.
TEST(GnssVioOutput, HeadingAndPitchTurnImuForwardIntoEnu) {
    struct Case {
        const char *name;
        Eigen::Matrix3d imuToWorld;
        orvanta::Vector3d forward;
        double heading;
        double pitch;
    };
    const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
    const Case cases[] = {
        {"east", Eigen::Matrix3d::Identity(), {1, 0, 0}, 90, 0},
        {"north", Eigen::Matrix3d::Identity(), {0, 1, 0}, 0, 0},
        {"yawed to west", Eigen::AngleAxisd(PI / 2, z).toRotationMatrix(), {0, 1, 0}, 270, 0},
        {"straight up", Eigen::AngleAxisd(PI / 2, y).toRotationMatrix(), {-1, 0, 0}, 0, 90},
        {"30 degrees up, south", Eigen::AngleAxisd(-PI / 6, x).toRotationMatrix(), {0, -1, 0}, 180, 30},
        {"not given", Eigen::Matrix3d::Identity(), {0, 0, 0}, -1, -1},
    };
    for (const Case &c : cases) {
        api::GnssVioOutputImpl output;
        output.imuOrientation = worldToImu(c.imuToWorld);
        output.imuForward = c.forward;
        EXPECT_NEAR(output.getHeading(), c.heading, 1e-9) << c.name;
        EXPECT_NEAR(output.getPitch(), c.pitch, 1e-9) << c.name;
    }
}

TEST(GnssVioOutput, RollGrowsWhenTheRightSideGoesDown) {
    // Front-right-down output frame facing north: x north, y east, z down.
    Eigen::Matrix3d level;
    level.col(0) = Eigen::Vector3d(0, 1, 0);
    level.col(1) = Eigen::Vector3d(1, 0, 0);
    level.col(2) = Eigen::Vector3d(0, 0, -1);
    for (double degrees : {0.0, 10.0, -25.0, 80.0}) {
        const Eigen::Matrix3d banked =
            Eigen::AngleAxisd(degrees * PI / 180, Eigen::Vector3d(0, 1, 0)).toRotationMatrix() * level;
        api::GnssVioOutputImpl output;
        output.orientation = publicQuaternion(banked);
        EXPECT_NEAR(output.getRoll(), degrees, 1e-9);
    }
    api::GnssVioOutputImpl up;
    // With x straight up there is no horizontal forward direction to measure roll against, and the
    // result must be exactly 0.
    up.orientation = publicQuaternion(Eigen::AngleAxisd(-PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix());
    EXPECT_EQ(up.getRoll(), 0.0) << "x straight up";
}

// An output at (10, -20, 5) from the origin with identity orientation, so its own axes match east,
// north and up and the expected numbers can be read off directly.
struct FilledOutput {
    ConversionFixture fixture;
    api::VioOutputImpl output;
    api::GnssVioOutputImpl global;
    orvanta::WgsCoordinates origin{60.0, 25.0, 10.0};

    FilledOutput() {
        // The fixture has to be built before its cache is used below.
        fixture.build();
        output.pose.time = 3.0;
        output.pose.position = {10, -20, 5};
        output.pose.orientation = {0, 0, 0, 1};
        output.velocity = {1, 2, 3};
        output.angularVelocity = {0, 0, 1};
        output.positionCovariance[0][0] = 4;
        fixture.cache->copyOutputCameras(output.cameraToOutput, output.cameras);
        // Comes last, because fill takes its values from `output`, including the cameras copied
        // just above.
        global.fill(output, util::GnssConverter::fromOrigin(origin), orvanta::GnssVioOutputStatus::VPS,
                    worldToImu(Eigen::Matrix3d::Identity()), {0, 1, 0});
    }
};

TEST(GnssVioOutput, FillPlacesTheOutputOnTheEllipsoid) {
    FilledOutput filled;
    // Converts the coordinates back around the origin used for filling, which must return the
    // local position.
    const Eigen::Vector3d enu = util::wgsToEnuAt(filled.global.coordinates, filled.origin);
    EXPECT_LT((enu - Eigen::Vector3d(10, -20, 5)).norm(), 1e-6);
    EXPECT_EQ(filled.global.status, orvanta::GnssVioOutputStatus::VPS);
    EXPECT_DOUBLE_EQ(filled.global.velocity.z, 3.0);
    EXPECT_DOUBLE_EQ(filled.global.enuPositionCovariance[0][0], 4.0);
    EXPECT_DOUBLE_EQ(filled.global.time, 3.0);
    // Forward is (0, 1, 0) and the IMU is aligned with the world, so it faces north.
    EXPECT_DOUBLE_EQ(filled.global.getHeading(), 0.0);
}

TEST(GnssVioOutput, EnuCameraPoseAroundTheOutputItself) {
    FilledOutput filled;
    // Using the output's own coordinates as origin cancels its position and leaves only the
    // camera's offset.
    const orvanta::CameraPose pose = filled.global.getEnuCameraPose(1, filled.global.coordinates);
    // Camera 1 is 0.1 m along x from the output origin.
    EXPECT_NEAR(pose.pose.position.x, 0.1, 1e-6);
    EXPECT_NEAR(pose.pose.position.y, 0.0, 1e-6);
    EXPECT_NEAR(pose.pose.position.z, 0.0, 1e-6);
    // The spin adds (0, 0, 1) x (0.1, 0, 0) = (0, 0.1, 0) to the output's velocity of 2 along y.
    EXPECT_NEAR(pose.velocity.y, 2.0 + 0.1, 1e-6) << "spin about z moves the offset camera";
    EXPECT_TRUE(pose.camera);
    // There are two cameras, 0 and 1, so 2 is the first index past the end; a negative index must
    // throw as well.
    EXPECT_THROW(filled.global.getEnuCameraPose(2, filled.origin), std::out_of_range);
    EXPECT_THROW(filled.global.getEnuCameraPose(-1, filled.origin), std::out_of_range);
}

TEST(GnssVioOutput, CameraPosesDoNotChangeWhenTheOutputIsReused) {
    FilledOutput filled;
    const orvanta::CameraPose before = filled.global.getEnuCameraPose(1, filled.origin);
    // The pool hands the output object to a later result with other cameras.
    filled.output.cameraToOutput.clear();
    filled.output.cameras.clear();
    filled.output.pose.position = {0, 0, 0};
    // Camera 1 no longer exists in the emptied output, so this succeeds only if the global output
    // kept its own copy of the poses and cameras.
    const orvanta::CameraPose after = filled.global.getEnuCameraPose(1, filled.origin);
    EXPECT_DOUBLE_EQ(after.pose.position.x, before.pose.position.x);
    EXPECT_EQ(after.camera, before.camera);
}

TEST(GnssVioOutput, EnuCameraPoseForAnyOriginIsTheOneAroundTheOutputMoved) {
    // The public east-north-up helper places the output where the global
    // output does; copies of global outputs rely on it.
    FilledOutput filled;
    const orvanta::WgsCoordinates &at = filled.global.coordinates;
    // The second origin differs in latitude, longitude and altitude, so all three parts of the
    // shift are exercised.
    for (const orvanta::WgsCoordinates &origin : {filled.origin, orvanta::WgsCoordinates{59.9, 25.2, -30.0}}) {
        const orvanta::Vector3d shift = orvanta::wgsToEnu(at, origin);
        EXPECT_LT((util::copyVector3d(shift) - util::wgsToEnuAt(at, origin)).norm(), 1e-9);
        for (int camera : {0, 1}) {
            const orvanta::CameraPose around = filled.global.getEnuCameraPose(camera, at);
            const orvanta::CameraPose moved = filled.global.getEnuCameraPose(camera, origin);
            EXPECT_NEAR(moved.pose.position.x, around.pose.position.x + shift.x, 1e-6);
            EXPECT_NEAR(moved.pose.position.y, around.pose.position.y + shift.y, 1e-6);
            EXPECT_NEAR(moved.pose.position.z, around.pose.position.z + shift.z, 1e-6);
            // Changing the origin only adds the shift. The orientation is carried over unchanged,
            // even though east and north at two distant origins are not exactly parallel.
            EXPECT_DOUBLE_EQ(moved.pose.orientation.w, around.pose.orientation.w);
            EXPECT_DOUBLE_EQ(moved.pose.orientation.z, around.pose.orientation.z);
            EXPECT_NEAR(moved.velocity.y, around.velocity.y, 1e-9);
            EXPECT_DOUBLE_EQ(moved.pose.time, around.pose.time);
        }
    }
    // Around the first origin the output sits where it was filled.
    const orvanta::Vector3d filledAt = orvanta::wgsToEnu(at, filled.origin);
    EXPECT_NEAR(filledAt.x, 10, 1e-6);
    EXPECT_NEAR(filledAt.y, -20, 1e-6);
    EXPECT_NEAR(filledAt.z, 5, 1e-6);
}

TEST(GnssVioOutput, StatusNames) {
    EXPECT_STREQ(api::gnssStatusName(orvanta::GnssVioOutputStatus::VIO), "VIO");
    EXPECT_STREQ(api::gnssStatusName(orvanta::GnssVioOutputStatus::GNSS), "GNSS");
    EXPECT_STREQ(api::gnssStatusName(orvanta::GnssVioOutputStatus::VPS), "VPS");
    // The value 3 matches none of the three statuses named above, so the lookup must throw instead
    // of returning a name.
    EXPECT_EQ(errorOf([] { api::gnssStatusName(static_cast<orvanta::GnssVioOutputStatus>(3)); }),
              "Orvanta error: invalid GnssVioOutputStatus status");
}

} // namespace
