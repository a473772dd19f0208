// The non-frame lines of the data file, byte for byte.

#include "recorder/data_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using recorder::DataLines;
using recorder::Matrix3;
using recorder::VpsLists;

// Both matrices are symmetric, so the expected texts fix the nesting of the rows but cannot tell
// rows from columns.
const Matrix3 DIAGONAL_001 = {{{0.01, 0.0, 0.0}, {0.0, 0.01, 0.0}, {0.0, 0.0, 0.01}}};
// The third variance differs from the other two, so a mix-up of the vertical axis with a
// horizontal one would show in the text.
const Matrix3 GPS_COVARIANCE = {{{4.0, 0.0, 0.0}, {0.0, 4.0, 0.0}, {0.0, 0.0, 9.0}}};

TEST(DataLines, HeaderIsTheVersionPair) {
    // The keys stand in alphabetical order here and in the other expected lines, whatever the
    // order of the arguments. As whole strings are compared, a change of key order fails these
    // tests even though the JSON would mean the same.
    EXPECT_EQ(DataLines::header(), R"({"sdkVersion":"1.53.1","version":"1.0.0"})");
}

TEST(DataLines, SensorLinesMatchTheirExamples) {
    DataLines lines;
    EXPECT_EQ(lines.gyroscope(12.5, {0.01, -0.02, 0.03}),
              R"({"sensor":{"type":"gyroscope","values":[0.01,-0.02,0.03]},"time":12.5})");
    // The altitude comes in as a float and is widened to double before it is printed. 12.3f is not
    // exactly 12.3, so the shortest text for the widened value is 12.300000190734863.
    EXPECT_EQ(lines.altitude(3.0, 12.3f), R"({"sensor":{"type":"altitude","values":[12.300000190734863]},"time":3.0})");
    // The variance sits beside the values inside the sensor object, not in the list.
    EXPECT_EQ(lines.speed(3.0, 1.25, 0.01),
              R"({"sensor":{"type":"speed","values":[1.25],"variance":0.01},"time":3.0})");
    // Whole numbers keep a decimal part, so 0 is written as 0.0 and readers see a floating-point
    // value.
    EXPECT_EQ(lines.accelerometer(1.0, {0, 0, 9.81}),
              R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.81]},"time":1.0})");
    EXPECT_EQ(lines.magnetometer(2.0, {1, 2, 3}),
              R"({"sensor":{"type":"magnetometer","values":[1.0,2.0,3.0]},"time":2.0})");
    // 90 has an exact float form, so widening adds no digits here, unlike the altitude above.
    EXPECT_EQ(lines.heading(2.0, 90.0f), R"({"sensor":{"type":"heading","values":[90.0]},"time":2.0})");
}

TEST(DataLines, NumbersUseTheShortestFormAndNullForNaN) {
    DataLines lines;
    // JSON has no NaN, so null takes its place and the list keeps its three entries. 1e15 already
    // switches to exponent form, and negative zero keeps its sign.
    EXPECT_EQ(lines.gyroscope(3, {std::numeric_limits<double>::quiet_NaN(), 1e15, -0.0}),
              R"({"sensor":{"type":"gyroscope","values":[null,1e+15,-0.0]},"time":3.0})");
    // This marks the lower switch to exponent form: 0.0001 is still written out, while 0.00001
    // becomes 1e-05 with a two-digit exponent.
    EXPECT_EQ(lines.gyroscope(0.00001, {0.0001, 1500, 1.5e20}),
              R"({"sensor":{"type":"gyroscope","values":[0.0001,1500.0,1.5e+20]},"time":1e-05})");
}

TEST(DataLines, BarometerWritesTemperatureOnlyWhenGiven) {
    DataLines lines;
    EXPECT_EQ(lines.barometer(4.0, 1013.25, 293.15),
              R"({"barometer":{"pressureHectopascals":1013.25,"temperatureKelvins":293.15},"time":4.0})");
    // Without a temperature the key is left out altogether; it is not written as null.
    EXPECT_EQ(lines.barometer(5.0, 1000.0, std::nullopt),
              R"({"barometer":{"pressureHectopascals":1000.0},"time":5.0})");
}

TEST(DataLines, WorldMagneticFieldMatchesItsExample) {
    DataLines lines;
    EXPECT_EQ(lines.worldMagneticField(0.0, {19.0, 1.5, -45.0}),
              R"({"time":0.0,"worldMagneticField":{"vector":[19.0,1.5,-45.0]}})");
}

TEST(DataLines, VisualPositioningWritesVariancesOnlyWhenSomeAreGiven) {
    DataLines lines;
    VpsLists lists;
    // Rays, points and variances are parallel lists: entry i of each belongs to the same
    // observation.
    lists.rays = {{0.0, 0.0, 1.0}, {0.1, 0.0, 1.0}};
    lists.points = {{60.17, 24.94, 15.0}, {60.1701, 24.9402, 15.5}};
    // The negative variance must pass through unchanged beside a positive one, so an entry is
    // neither dropped nor clamped and the lists stay aligned.
    lists.variances = {0.5, -1.0};
    lists.hasVariances = true;
    EXPECT_EQ(lines.vpsWgs(5.0, 0, lists),
              R"({"time":5.0,"vps":{"cameraInd":0,"latLonAlt":[[60.17,24.94,15.0],[60.1701,24.9402,15.5]],)"
              R"("rays":[[0.0,0.0,1.0],[0.1,0.0,1.0]],"variances":[0.5,-1.0]}})");
    // The variances are still filled in, so this shows that the flag decides and not whether the
    // list is empty.
    lists.hasVariances = false;
    EXPECT_EQ(lines.vpsWgs(6.0, 1, lists),
              R"({"time":6.0,"vps":{"cameraInd":1,"latLonAlt":[[60.17,24.94,15.0],[60.1701,24.9402,15.5]],)"
              R"("rays":[[0.0,0.0,1.0],[0.1,0.0,1.0]]}})");
    // Empty lists are written as [] and not left out. The key for the points also differs:
    // "points" here, "latLonAlt" in the WGS form.
    EXPECT_EQ(lines.vps3d(7.0, 0, VpsLists{}), R"({"time":7.0,"vps":{"cameraInd":0,"points":[],"rays":[]}})");
}

TEST(DataLines, ExternalVelocityMatchesItsExample) {
    DataLines lines;
    // The velocity becomes an object with x, y and z, while its covariance stays a list of rows.
    EXPECT_EQ(lines.externalVelocity(6.0, {1.0, 0.0, -0.5}, DIAGONAL_001),
              R"({"externalVelocity":{"velocity":{"x":1.0,"y":0.0,"z":-0.5},)"
              R"("velocityCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,0.01]]},"time":6.0})");
}

TEST(DataLines, NamedPosesMatchTheirExamples) {
    DataLines lines;
    // The orientation is given with its real part last: the final 1.0 comes out as "w", although
    // "w" is written first.
    const orvanta::Pose pose{7.0, {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}};
    EXPECT_EQ(lines.namedPose("target", pose),
              R"({"pose":{"name":"target","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
              R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":7.0})");
    // The WGS form has no position object: the coordinates 60.17, 24.94, 15.0 are spread over
    // latitude, longitude and altitude, and the orientation key becomes enuOrientation.
    EXPECT_EQ(lines.namedWgsPose("origin", 7.5, {60.17, 24.94, 15.0}, {0.0, 0.0, 0.7071, 0.7071}),
              R"({"pose":{"altitude":15.0,"enuOrientation":{"w":0.7071,"x":0.0,"y":0.0,"z":0.7071},)"
              R"("latitude":60.17,"longitude":24.94,"name":"origin"},"time":7.5})");
}

TEST(DataLines, NamesWithQuotesAndLineFeedsStayOnOneLine) {
    DataLines lines;
    // The name holds a quote, a real line feed and one backslash. A raw line feed would split the
    // record in two for a reader that goes line by line.
    const std::string line = lines.namedPose("a\"b\nc\\", orvanta::Pose{1.0, {0, 0, 0}, {0, 0, 0, 1}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The raw string shows the escaped form as it stands in the file: backslash-quote, backslash-n
    // and a doubled backslash.
    EXPECT_NE(line.find(R"("name":"a\"b\nc\\")"), std::string::npos) << line;
}

TEST(DataLines, InvalidUtf8IsRefused) {
    DataLines lines;
    // The byte 0xff cannot occur in valid UTF-8. The test asks only for some exception, so its
    // type is not fixed here.
    EXPECT_ANY_THROW(lines.namedPose("\xff", orvanta::Pose{1.0, {0, 0, 0}, {0, 0, 0, 1}}));
}

TEST(DataLines, GlobalPoseAddsOrientationOnlyWhenGiven) {
    orvanta::InputGlobalPose pose;
    pose.time = 8.0;
    pose.coordinates = {60.17, 24.94, 15.0};
    pose.positionCovariance = GPS_COVARIANCE;
    // The kind has not been set, so this also pins the default, which is written as "gps".
    EXPECT_EQ(DataLines::globalPose(pose),
              R"({"pose":{"altitude":15.0,"enuPositionCovariance":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]],)"
              R"("latitude":60.17,"longitude":24.94,"name":"gps"},"time":8.0})");
    pose.kind = 1;
    pose.orientation = {0.0, 0.0, 0.0, 1.0};
    pose.orientationVariance = 0.05;
    EXPECT_EQ(DataLines::globalPose(pose),
              R"({"pose":{"altitude":15.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
              R"("enuOrientationVariance":0.05,"enuPositionCovariance":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]],)"
              R"("latitude":60.17,"longitude":24.94,"name":"external"},"time":8.0})");
    pose.kind = 2;
    // An all-zero quaternion with a negative variance stands for no orientation. The search text
    // is also the start of "enuOrientationVariance", so one search proves that both keys are
    // absent.
    pose.orientation = {0, 0, 0, 0};
    pose.orientationVariance = -1;
    EXPECT_EQ(DataLines::globalPose(pose).find("enuOrientation"), std::string::npos);
    pose.kind = 3;
    // EXPECT_THROW checks only the type of the exception, so the inner catch compares the message
    // first.
    EXPECT_THROW(
        {
            try {
                DataLines::globalPose(pose);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Orvanta error: Unknown pose type 3 in recording");
                // The exception must go on to the outer check; swallowed here, it would make
                // EXPECT_THROW report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
}

TEST(DataLines, ExternalPoseMatchesItsExample) {
    DataLines lines;
    const orvanta::Pose pose{9.0, {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}};
    // Unlike a named pose, this one has no name, and its orientation variance and position
    // covariance are both written.
    EXPECT_EQ(lines.externalPose(pose, DIAGONAL_001, 0.1),
              R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.1,)"
              R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
              R"("positionCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],[0.0,0.0,0.01]]},"time":9.0})");
}

TEST(DataLines, DroppedFrameLine) {
    DataLines lines;
    EXPECT_EQ(lines.droppedFrame(2.5), R"({"droppedFrame":true,"time":2.5})");
}

} // namespace
