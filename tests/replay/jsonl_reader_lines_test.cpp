/*
 * Feeds small JSONL recordings to the input reader and checks the samples, warnings and counts
 * that come back. Single lines sit in tables: runLineCase writes a header and the line into a
 * scratch folder, pulls samples with next() and gives the second one to the row's own check, while
 * a further table pairs unusable lines with their exact warning. The later tests look at whole
 * files: limits on warnings, rewinding, which pose source wins, a file that is not there and lines
 * out of time order. A line without usable content still yields an empty sample, so samples can be
 * indexed by line. Stderr capture has to start before the call that warns and be fetched before
 * comparing.
 */
#include "jsonl_test_helpers.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using odometry::InputSample;
using testing::HasSubstr;

// Compares the listed fields with their unset values: -1 for the integers, no value for the
// optional ones, false for the flag. Time is left out on purpose, so that a line whose content is
// ignored but whose time is kept still passes. A field added to InputSample has to be added here
// too, or the checks built on this would not notice it being filled.
bool nothingButTime(const InputSample &s) {
    return s.frameNumber == -1 && !s.accelerometer && !s.gyroscope && !s.barometer && !s.magnetometer &&
           !s.worldMagneticField && !s.altitude && !s.heading && !s.speed && !s.vpsPoints && !s.vpsWgsPoints &&
           s.vpsCameraIndex == -1 && !s.frames && !s.images && !s.wgsPose && !s.lidar && !s.externalVelocity &&
           !s.externalPose && !s.jsonLine && !s.extraFeatures && !s.globalPose && s.triggerTag == -1 && !s.shouldSkip;
}

// A line without a time gives time 0, so this holds for header lines, ignored lines and skipped
// lines alike. A sample that merely lost its content but kept a nonzero time fails here and has to
// be checked with nothingButTime.
bool isEmpty(const InputSample &s) { return s.time == 0 && nothingButTime(s); }

using Matrix3 = InputSample::Matrix3;
// Expected covariances are written with this; the off-diagonal zeros are compared as well, so a
// value put in the wrong cell fails the test.
Matrix3 diagonal(double a, double b, double c) { return {{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

// A row of the table below. The check gets the sample of the row's line, not that of the header;
// readGlobalPoses is passed on to the reader and stands last so that rows can leave it out.
struct LineCase {
    const char *name;
    std::string line;
    std::function<void(const InputSample &)> check;
    bool readGlobalPoses = false;
};

// One line after the header; the sample it gives is checked.
void runLineCase(const LineCase &c, const odometry::Parameters &parameters = {}) {
    // Adds the row's name to failure messages, which otherwise would point to the same lines of
    // this helper whichever row failed.
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    writeDataFile(folder, {R"({"sdkVersion":"1.53.1","version":"1.0.0"})", c.line});
    auto input = odometry::createInputJSONL(folder.str(), parameters, c.readGlobalPoses);
    InputSample sample;
    // A failing ASSERT returns from this helper and not from the test, so the loop over the table
    // goes on with the next row.
    ASSERT_TRUE(input->next(sample));
    EXPECT_TRUE(isEmpty(sample)) << "header line";
    ASSERT_TRUE(input->next(sample));
    // An ASSERT that fails inside the check leaves just the lambda; the end-of-file test below
    // still runs.
    c.check(sample);
    EXPECT_FALSE(input->next(sample)) << "no sample after the last line";
}

// Rows hold a name, the JSON line, its check and, where needed, the global pose flag. Adjacent raw
// strings are joined into one literal, which lets a long JSON line be split in the source without
// a line break getting into the data file. The outputPrevious and ARKit rows expect the line to be
// handed on as text, the first with its outer key changed to output, the second unchanged.
const std::vector<LineCase> LINE_CASES = {
    {"no time", R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})",
     [](const InputSample &s) { EXPECT_TRUE(isEmpty(s)); }},
    {"array", "[1,2,3]", [](const InputSample &s) { EXPECT_TRUE(isEmpty(s)); }},
    {"number", "17", [](const InputSample &s) { EXPECT_TRUE(isEmpty(s)); }},
    {"gyroscope", R"({"time":1.5,"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]}})",
     [](const InputSample &s) {
         EXPECT_EQ(s.time, 1.5);
         ASSERT_TRUE(s.gyroscope);
         EXPECT_EQ(*s.gyroscope, (InputSample::Vector3{0.1, 0.2, 0.3}));
         // Clearing the expected field in a copy and testing the remainder shows that a gyroscope
         // line fills nothing else; the sample itself is const.
         InputSample rest = s;
         rest.gyroscope.reset();
         EXPECT_TRUE(nothingButTime(rest));
     }},
    {"accelerometer with integers", R"({"time":2,"sensor":{"type":"accelerometer","values":[1,2,9]}})",
     [](const InputSample &s) {
         // JSON integers have to be accepted where the field holds floating values.
         EXPECT_EQ(*s.accelerometer, (InputSample::Vector3{1, 2, 9}));
     }},
    {"magnetometer", R"({"time":2,"sensor":{"type":"magnetometer","values":[4,5,6]}})",
     [](const InputSample &s) {
         EXPECT_EQ(*s.magnetometer, (InputSample::Vector3{4, 5, 6}));
     }},
    {"altitude and heading", R"({"time":2,"sensor":{"type":"altitude","values":[12.5]}})",
     [](const InputSample &s) { EXPECT_EQ(*s.altitude, 12.5f); }},
    {"heading", R"({"time":2,"sensor":{"type":"heading","values":[90.25]}})",
     [](const InputSample &s) { EXPECT_EQ(*s.heading, 90.25f); }},
    {"unknown sensor", R"({"time":3,"sensor":{"type":"thermometer","values":[1,2,3]}})",
     [](const InputSample &s) {
         // An unknown sensor type is no error: the line keeps its time and the values are ignored,
         // in contrast to a known sensor with bad values, which makes the whole line skipped.
         EXPECT_EQ(s.time, 3);
         EXPECT_TRUE(nothingButTime(s));
     }},
    {"speed without variance", R"({"time":2,"sensor":{"type":"speed","values":[3.5]}})",
     [](const InputSample &s) {
         EXPECT_EQ(s.speed->speed, 3.5f);
         // -1 stands for a variance that was not given, so users must test for it before
         // calculating with the value.
         EXPECT_EQ(s.speed->variance, -1.0f);
     }},
    {"speed with variance", R"({"time":2,"sensor":{"type":"speed","values":[3.5],"variance":0.25}})",
     [](const InputSample &s) { EXPECT_EQ(s.speed->variance, 0.25f); }},
    {"barometer", R"({"time":2,"barometer":{"pressureHectopascals":1013.25,"temperatureKelvins":290}})",
     [](const InputSample &s) {
         EXPECT_EQ(s.barometer->pressureHectopascals, 1013.25);
         // The temperature is optional: the next row leaves it out and expects no value, not a
         // zero.
         EXPECT_EQ(s.barometer->temperatureKelvins, 290.0);
     }},
    {"barometer without temperature", R"({"time":2,"barometer":{"pressureHectopascals":1000}})",
     [](const InputSample &s) { EXPECT_FALSE(s.barometer->temperatureKelvins); }},
    {"frames for cameras 0 and 2",
     R"({"time":4,"number":7,"frames":[{"cameraInd":0,"width":640,"height":400,"colorFormat":"gray","time":4.01},)"
     R"({"cameraInd":2,"width":320,"height":200,"depthWidth":160,"features":[{"id":3,"point":[1.5,2.5]}]}]})",
     [](const InputSample &s) {
         // The position in the list is the camera index, not the order in the JSON. Cameras 0 and
         // 2 therefore give three entries, with a filler at 1.
         EXPECT_EQ(s.frameNumber, 7);
         ASSERT_TRUE(s.frames);
         ASSERT_EQ(s.frames->size(), 3u);
         const auto &first = (*s.frames)[0];
         // A frame's own time wins over the line's: 4.01 here, while the third frame has none and
         // takes the line's 4.
         EXPECT_EQ(first.time, 4.01);
         EXPECT_EQ(first.colorFormat, 1);
         // Depth sizes fall back to the image size, each dimension by itself. This frame gives
         // neither and gets 640 by 400; the third gives depthWidth 160 but no depthHeight, so it
         // gets 160 by its image height of 200.
         EXPECT_EQ(first.depthWidth, 640);
         EXPECT_EQ(first.depthHeight, 400);
         // The filler for camera 1 carries the line's time and -1 for width and focal length, so
         // code walking the list must not take each entry for a delivered image.
         const auto &missing = (*s.frames)[1];
         EXPECT_EQ(missing.time, 4);
         EXPECT_EQ(missing.width, -1);
         EXPECT_EQ(missing.colorFormat, 5);
         EXPECT_EQ(missing.focalLengthX, -1);
         const auto &third = (*s.frames)[2];
         EXPECT_EQ(third.time, 4);
         EXPECT_EQ(third.depthWidth, 160);
         EXPECT_EQ(third.depthHeight, 200);
         ASSERT_EQ(third.features.size(), 1u);
         EXPECT_EQ(third.features[0].id, 3);
         EXPECT_EQ(third.features[0].x, 1.5f);
         EXPECT_EQ(third.features[0].y, 2.5f);
         EXPECT_FALSE(s.shouldSkip);
     }},
    {"a camera twice keeps its last element",
     R"({"time":4,"number":1,"shouldSkip":true,"frames":[{"cameraInd":0,"width":1},{"cameraInd":0,"width":2}]})",
     [](const InputSample &s) {
         // Both elements write to the slot of camera 0, so the list does not grow and the width of
         // 2 replaces the 1.
         ASSERT_EQ(s.frames->size(), 1u);
         EXPECT_EQ((*s.frames)[0].width, 2);
         EXPECT_TRUE(s.shouldSkip);
     }},
    {"depth scale without hasDepth",
     R"({"time":1,"number":1,"frames":[{"cameraInd":0,"depthScale":0.001,"aligned":false}]})",
     [](const InputSample &s) {
         // Giving a depth scale implies depth when hasDepth is absent. The depthNotAligned field
         // is the negation of the JSON key aligned, hence true for false.
         EXPECT_TRUE((*s.frames)[0].hasDepth);
         EXPECT_EQ((*s.frames)[0].depthScale, 0.001);
         EXPECT_TRUE((*s.frames)[0].depthNotAligned);
     }},
    {"hasDepth false", R"({"time":1,"number":1,"frames":[{"cameraInd":0,"hasDepth":false,"depthScale":0.001}]})",
     [](const InputSample &s) {
         // An explicit hasDepth of false wins over the scale: the 0.001 is not taken and the field
         // stays at its unset -1.
         EXPECT_FALSE((*s.frames)[0].hasDepth);
         EXPECT_EQ((*s.frames)[0].depthScale, -1);
     }},
    {"focal length fallback",
     R"({"time":1,"number":1,"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":0,"focalLength":500,"principalPointX":320,"principalPointY":null}}]})",
     [](const InputSample &s) {
         const auto &f = (*s.frames)[0];
         // A focalLengthX of 0 counts as not given, so the common focalLength of 500 fills both
         // axes.
         EXPECT_EQ(f.focalLengthX, 500);
         EXPECT_EQ(f.focalLengthY, 500);
         EXPECT_EQ(f.principalPointX, 320);
         // A null is treated like an absent key and gives -1; it does not make the line unusable.
         EXPECT_EQ(f.principalPointY, -1);
     }},
    {"colour words and extras",
     R"({"time":1,"number":1,"frames":[{"cameraInd":0,"colorFormat":"rgba","missingBitmap":true,"exposureTimeSeconds":0.01,"gain":2,"descriptorPath":"freak/1.bin"},{"cameraInd":1,"colorFormat":"gray16"},{"cameraInd":2,"colorFormat":"none"}]})",
     [](const InputSample &s) {
         const auto &f = (*s.frames)[0];
         // The colour words become numbers: rgba 2, gray16 7 and none 0, with gray 1 in the
         // earlier frames row. A word outside the known set makes the line skipped, as the bgr
         // case further down shows.
         EXPECT_EQ(f.colorFormat, 2);
         EXPECT_TRUE(f.missingBitmap);
         // Stored as a float, so the expected value needs the f suffix: 0.01 as a double differs
         // from the nearest float and would not compare equal.
         EXPECT_EQ(*f.exposureTimeSeconds, 0.01f);
         EXPECT_EQ(*f.gain, 2.0f);
         EXPECT_EQ(f.descriptorPath, "freak/1.bin");
         EXPECT_EQ((*s.frames)[1].colorFormat, 7);
         EXPECT_EQ((*s.frames)[2].colorFormat, 0);
     }},
    {"gps with accuracy", R"({"time":5,"gps":{"latitude":60.1,"longitude":24.9,"altitude":10,"accuracy":2}})",
     [](const InputSample &s) {
         ASSERT_TRUE(s.wgsPose);
         // The pose has a time of its own, copied from the line.
         EXPECT_EQ(s.wgsPose->time, 5);
         EXPECT_EQ(s.wgsPose->coordinates.latitude, 60.1);
         EXPECT_EQ(s.wgsPose->coordinates.longitude, 24.9);
         EXPECT_EQ(s.wgsPose->coordinates.altitude, 10);
         // The accuracy is squared to give a variance, 2 * 2 = 4, and without a verticalAccuracy
         // it serves for the height as well.
         EXPECT_EQ(s.wgsPose->positionCovariance, diagonal(4, 4, 4));
         // A missing orientation is marked twice: variance -1 and a w of 0, which an identity
         // rotation, having w 1, cannot be confused with.
         EXPECT_EQ(s.wgsPose->orientationVariance, -1);
         EXPECT_EQ(s.wgsPose->orientation.w, 0);
         EXPECT_EQ(s.wgsPose->kind, 0);
     }},
    {"rtkgps with vertical accuracy and orientation",
     R"({"time":5,"rtkgps":{"latitude":1,"longitude":2,"altitude":3,"accuracy":2,"verticalAccuracy":3,"enuOrientation":{"x":0,"y":0,"z":0.6,"w":0.8},"enuOrientationVariance":0.1}})",
     [](const InputSample &s) {
         // With a verticalAccuracy of 3 the height gets 3 * 3 = 9, while the horizontal terms keep
         // 2 * 2 = 4.
         EXPECT_EQ(s.wgsPose->positionCovariance, diagonal(4, 4, 9));
         EXPECT_EQ(s.wgsPose->orientation.z, 0.6);
         EXPECT_EQ(s.wgsPose->orientation.w, 0.8);
         EXPECT_EQ(s.wgsPose->orientationVariance, 0.1);
     }},
    {"ground-truth WGS pose", R"({"time":6,"pose":{"name":"groundTruth","latitude":1,"longitude":2,"altitude":3}})",
     [](const InputSample &s) {
         ASSERT_TRUE(s.wgsPose);
         // The kind tells where a WGS pose came from: 0 for the gps row, 1 for a pose named
         // external and 2 for groundTruth. A pose of some other name is dropped and leaves just
         // the time.
         EXPECT_EQ(s.wgsPose->kind, 2);
         // Without an accuracy the covariance falls back to the unit matrix rather than to an
         // unset marker.
         EXPECT_EQ(s.wgsPose->positionCovariance, diagonal(1, 1, 1));
         EXPECT_EQ(s.wgsPose->orientationVariance, -1);
     }},
    {"external WGS pose", R"({"time":6,"pose":{"name":"external","latitude":1,"longitude":2,"altitude":3}})",
     [](const InputSample &s) { EXPECT_EQ(s.wgsPose->kind, 1); }},
    {"WGS pose of another name", R"({"time":6,"pose":{"name":"arkit","latitude":1,"longitude":2,"altitude":3}})",
     [](const InputSample &s) { EXPECT_TRUE(nothingButTime(s)); }},
    {"externalPose line without orientation",
     R"({"time":7,"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[2,0,0],[0,2,0],[0,0,2]]}})",
     [](const InputSample &s) {
         ASSERT_TRUE(s.externalPose);
         EXPECT_EQ(s.externalPose->pose.time, 7);
         EXPECT_EQ(s.externalPose->pose.position.z, 3);
         // As with WGS poses, w 0 says that no orientation was given. The default variance
         // differs, though: 1.0 here, against -1 there.
         EXPECT_EQ(s.externalPose->pose.orientation.w, 0);
         EXPECT_EQ(s.externalPose->orientationVariance, 1.0);
         // A covariance given as a matrix is taken as it stands; unlike an accuracy it is not
         // squared.
         EXPECT_EQ(s.externalPose->positionCovariance, diagonal(2, 2, 2));
     }},
    {"pose named externalPose",
     R"({"time":7,"pose":{"name":"externalPose","position":{"x":1,"y":2,"z":3},"orientation":{"w":0.5,"x":0.5,"y":0.5,"z":0.5},"orientationVariance":0.3}})",
     [](const InputSample &s) {
         // With default parameters a pose entry of this name is handled like an externalPose line.
         // The test after the table changes the name.
         ASSERT_TRUE(s.externalPose);
         EXPECT_EQ(s.externalPose->pose.orientation.x, 0.5);
         EXPECT_EQ(s.externalPose->orientationVariance, 0.3);
         EXPECT_EQ(s.externalPose->positionCovariance, diagonal(1, 1, 1));
     }},
    {"pose of another name", R"({"time":7,"pose":{"name":"odometry","position":{"x":1,"y":2,"z":3}}})",
     [](const InputSample &s) { EXPECT_TRUE(nothingButTime(s)); }},
    {"external pose holding a latitude", R"({"time":7,"externalPose":{"latitude":1,"longitude":2,"altitude":3}})",
     [](const InputSample &s) {
         // The presence of a latitude decides the target: such an entry fills wgsPose even under
         // the externalPose key, and its kind is 0, not the 1 of a pose named external.
         EXPECT_EQ(s.wgsPose->kind, 0);
         EXPECT_EQ(s.wgsPose->positionCovariance, diagonal(1, 1, 1));
     }},
    {"trigger", R"({"time":8,"trigger":{"tag":12}})", [](const InputSample &s) { EXPECT_EQ(s.triggerTag, 12); }},
    {"trigger without tag", R"({"time":8,"trigger":{}})", [](const InputSample &s) { EXPECT_TRUE(nothingButTime(s)); }},
    {"depth", R"({"time":9,"depth":{"x":1}})",
     [](const InputSample &s) {
         // A depth line is accepted without a warning being needed for it; nothing but its time
         // reaches the sample.
         EXPECT_EQ(s.time, 9);
         EXPECT_TRUE(nothingButTime(s));
     }},
    {"vps with fewer points than rays",
     R"({"time":9,"vps":{"cameraInd":1,"rays":[[1,0,0],[0,1,0],[0,0,1],[1,1,0],[0,1,1]],"points":[[1,2,3],[4,5,6],[7,8,9],[1,1,1]],"variances":[0.1,0.2,0.3,0.4]}})",
     [](const InputSample &s) {
         EXPECT_EQ(s.vpsCameraIndex, 1);
         ASSERT_TRUE(s.vpsPoints);
         // Rays and points are paired by index up to the shorter list, so the fifth ray has no
         // partner and is dropped.
         ASSERT_EQ(s.vpsPoints->size(), 4u);
         EXPECT_EQ((*s.vpsPoints)[1].ray.y, 1);
         EXPECT_EQ((*s.vpsPoints)[1].point.z, 6);
         // Four variances are enough for the four pairs, although there are five rays. Fewer
         // variances than pairs make the line skipped, see the short variances case.
         EXPECT_EQ(s.vpsVariances, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
         EXPECT_FALSE(s.vpsWgsPoints);
     }},
    {"vps in WGS-84", R"({"time":9,"vps":{"rays":[[1,0,0]],"latLonAlt":[[60,25,3]]}})",
     [](const InputSample &s) {
         // An entry without cameraInd means camera 0, whereas a sample without any vps entry has
         // -1 here.
         EXPECT_EQ(s.vpsCameraIndex, 0);
         ASSERT_EQ(s.vpsWgsPoints->size(), 1u);
         // The order in the array is latitude, longitude, altitude, so 25 is the second element of
         // [60,25,3].
         EXPECT_EQ((*s.vpsWgsPoints)[0].point.longitude, 25);
         // Missing variances are filled with one -1 per point, which keeps the list as long as the
         // points.
         EXPECT_EQ(s.vpsVariances, (std::vector<double>{-1}));
     }},
    {"external velocity", R"({"time":9,"externalVelocity":{"velocity":{"x":1,"y":2,"z":3}}})",
     [](const InputSample &s) {
         EXPECT_EQ(s.externalVelocity->velocity, (InputSample::Vector3{1, 2, 3}));
         // The default is again the unit matrix. The next row gives a full matrix and reads [1][2]
         // as 6, which fixes the order as row first, then column: a transposed read would give 8.
         EXPECT_EQ(s.externalVelocity->covariance, diagonal(1, 1, 1));
     }},
    {"external velocity with covariance",
     R"({"time":9,"externalVelocity":{"velocity":{"x":1,"y":2,"z":3},"velocityCovariance":[[1,2,3],[4,5,6],[7,8,9]]}})",
     [](const InputSample &s) { EXPECT_EQ(s.externalVelocity->covariance[1][2], 6); }},
    {"world magnetic field", R"({"time":9,"worldMagneticField":{"vector":[1,2,3]}})",
     [](const InputSample &s) {
         EXPECT_EQ(*s.worldMagneticField, (InputSample::Vector3{1, 2, 3}));
     }},
    {"outputPrevious", R"({"time":2,"outputPrevious":{"outputPrevious":1}})",
     [](const InputSample &s) { EXPECT_EQ(*s.jsonLine, R"({"time":2,"output":{"outputPrevious":1}})"); }},
    {"ARKit", R"({"time":2,"ARKit":{"a":1}})",
     [](const InputSample &s) { EXPECT_EQ(*s.jsonLine, R"({"time":2,"ARKit":{"a":1}})"); }},
    {"global pose when asked for",
     R"({"time":3,"globalPose":{"coordinates":{"latitude":1,"longitude":2,"altitude":3},"orientation":{"x":0,"y":0,"z":0,"w":1},"velocity":{"x":4,"y":5,"z":6}}})",
     [](const InputSample &s) {
         // Global poses are read when the reader was created with that flag, hence the true
         // closing this row. The row after it sends a similar line without the flag and expects
         // nothing but the time.
         ASSERT_TRUE(s.globalPose);
         EXPECT_EQ(s.globalPose->time, 3);
         EXPECT_EQ(s.globalPose->coordinates.altitude, 3);
         EXPECT_EQ(s.globalPose->orientation->w, 1);
         EXPECT_EQ(*s.globalPose->velocity, (InputSample::Vector3{4, 5, 6}));
         EXPECT_EQ(s.globalPose->positionCovariance, diagonal(1, 1, 1));
     },
     true},
    {"global pose when not asked for",
     R"({"time":3,"globalPose":{"coordinates":{"latitude":1,"longitude":2,"altitude":3}}})",
     [](const InputSample &s) { EXPECT_TRUE(nothingButTime(s)); }},
};

// Rows cannot influence one another, since runLineCase creates a new folder and a new reader for
// each.
TEST(InputJSONL, EveryLineKindGivesItsSample) {
    for (const LineCase &c : LINE_CASES) runLineCase(c);
}

TEST(InputJSONL, TheExternalPoseNameChoosesWhichPosesAreUsed) {
    odometry::Parameters parameters;
    // The set name replaces the default one instead of joining it: plain externalPose lines are
    // then ignored, and pose entries named mocap take their place.
    parameters.core.externalPoseName = "mocap";
    runLineCase({"externalPose line with another name set",
                 R"({"time":7,"externalPose":{"position":{"x":1,"y":2,"z":3}}})",
                 [](const InputSample &s) { EXPECT_FALSE(s.externalPose); }},
                parameters);
    runLineCase({"pose of the set name", R"({"time":7,"pose":{"name":"mocap","position":{"x":1,"y":2,"z":3}}})",
                 [](const InputSample &s) { EXPECT_TRUE(s.externalPose); }},
                parameters);
}

// The problem text starts with the path of the value inside the line, with list positions counted
// from 0, as in frames[0].features[0].id, followed by what is wrong with it.
struct SkippedLineCase {
    const char *name;
    std::string line;
    std::string problem; // what the warning says after "<path> line 2: "
};

// A line that cannot be used is skipped: an empty sample, one warning naming
// the file, the line and the value, and the next line is read as usual.
TEST(InputJSONL, LinesThatCannotBeUsedAreSkippedWithAWarning) {
    // The numbers sit just past or far beyond what a field holds: -2147483649 is one below the
    // smallest 32-bit int, 18446744073709551615 is the largest unsigned 64-bit number, and 1e300
    // fits a double but not a float. Camera indices run from 0 to 4. The path a/../../b goes down
    // one folder and up two, so it ends outside although it does not begin with dots.
    const std::vector<SkippedLineCase> cases = {
        {"values missing", R"({"time":1,"sensor":{"type":"gyroscope"}})", "sensor.values is missing"},
        {"string for a number", R"({"time":1,"sensor":{"type":"gyroscope","values":["a",2,3]}})",
         "sensor.values[0] must be a number, not a string"},
        {"two-element vector", R"({"time":1,"sensor":{"type":"accelerometer","values":[1,2]}})",
         "sensor.values needs at least 3 elements, has 2"},
        {"time of another kind", R"({"time":"soon","sensor":{"type":"gyroscope","values":[1,2,3]}})",
         "time must be a number, not a string"},
        {"altitude beyond a float", R"({"time":1,"sensor":{"type":"altitude","values":[1e300]}})",
         "sensor.values[0] out of range"},
        {"frames without number", R"({"time":1,"frames":[]})", "number is missing"},
        {"frames number too large", R"({"time":1,"number":3e9,"frames":[]})", "number out of range"},
        {"frames not a list", R"({"time":1,"number":1,"frames":{"cameraInd":0}})",
         "frames must be an array, not an object"},
        {"camera index huge", R"({"time":1,"number":1,"frames":[{"cameraInd":1e300}]})",
         "frames[0].cameraInd out of range"},
        {"camera above 4", R"({"time":1,"number":1,"frames":[{"cameraInd":5}]})", "frames[0].cameraInd out of range"},
        {"negative camera", R"({"time":1,"number":1,"frames":[{"cameraInd":-1}]})", "frames[0].cameraInd out of range"},
        {"camera index missing", R"({"time":1,"number":1,"frames":[{"width":3}]})", "frames[0].cameraInd is missing"},
        {"width beyond int", R"({"time":1,"number":1,"frames":[{"cameraInd":0,"width":2.9e21}]})",
         "frames[0].width out of range"},
        {"height beyond int", R"({"time":1,"number":1,"frames":[{"cameraInd":0,"height":-2147483649}]})",
         "frames[0].height out of range"},
        {"depth width beyond int",
         R"({"time":1,"number":1,"frames":[{"cameraInd":0,"depthWidth":18446744073709551615}]})",
         "frames[0].depthWidth out of range"},
        {"feature id beyond int",
         R"({"time":1,"number":1,"frames":[{"cameraInd":0,"features":[{"id":1e12,"point":[1,2]}]}]})",
         "frames[0].features[0].id out of range"},
        {"feature point short", R"({"time":1,"number":1,"frames":[{"cameraInd":1,"features":[{"id":1,"point":[1]}]}]})",
         "frames[0].features[0].point needs at least 2 elements, has 1"},
        {"colour word", R"({"time":1,"number":1,"frames":[{"cameraInd":0,"colorFormat":"bgr"}]})",
         "frames[0].colorFormat has an unknown value `bgr`"},
        {"trigger tag beyond int", R"({"time":1,"trigger":{"tag":-3e10}})", "trigger.tag out of range"},
        {"vps camera beyond int", R"({"time":1,"vps":{"cameraInd":1e300,"rays":[]}})", "vps.cameraInd out of range"},
        {"short variances",
         R"({"time":1,"vps":{"rays":[[1,0,0],[0,1,0],[0,0,1],[1,1,1]],"points":[[1,2,3],[1,2,3],[1,2,3],[1,2,3]],"variances":[1,2,3]}})",
         "vps.variances needs at least 4 elements, has 3"},
        {"gps without latitude", R"({"time":1,"gps":{"longitude":2,"altitude":3}})", "gps.latitude is missing"},
        {"pose name of another kind", R"({"time":1,"pose":{"name":3,"position":{"x":1,"y":2,"z":3}}})",
         "pose.name must be a string, not a number"},
        {"lidar file outside", R"({"time":1,"lidar":{"model":"Livox MID-70","dataFile":"../lidar.bin"}})",
         "lidar.dataFile leaves the recording folder (`../lidar.bin`)"},
        {"absolute lidar file", R"({"time":1,"lidar":{"model":"Livox MID-70","dataFile":"/etc/passwd"}})",
         "lidar.dataFile leaves the recording folder (`/etc/passwd`)"},
        {"descriptor outside", R"({"time":1,"number":1,"frames":[{"cameraInd":0,"descriptorPath":"a/../../b"}]})",
         "frames[0].descriptorPath leaves the recording folder (`a/../../b`)"},
    };
    for (const SkippedLineCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        writeDataFile(folder, {"{}", c.line, R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2,3]}})"});
        auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
        InputSample sample;
        ASSERT_TRUE(input->next(sample));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(input->next(sample));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Orvanta WARN: " + folder.file("data.jsonl") + " line 2: " + c.problem + "; line skipped.\n");
        // The time is dropped too, even where it was valid: most of these lines say 1, yet the
        // sample has 0.
        EXPECT_TRUE(isEmpty(sample)) << "nothing of a skipped line goes on";
        ASSERT_TRUE(input->next(sample));
        EXPECT_EQ(sample.time, 2);
        EXPECT_TRUE(sample.gyroscope);
        EXPECT_FALSE(input->next(sample));
        const odometry::ReadingCounts counts = input->readingCounts();
        // Skipped lines count as read as well, so linesSkipped is a part of linesRead and not an
        // addition to it.
        EXPECT_EQ(counts.linesRead, 3u);
        EXPECT_EQ(counts.linesSkipped, 1u);
    }
}

// Integer fields take floating values truncated, up to the ends of their
// range.
TEST(InputJSONL, IntegerFieldsTakeTheWholeRange) {
    ScratchFolder folder;
    // The range test has to allow for truncation: 2147483647.5 lies above the largest int but
    // becomes 2147483647, and is therefore taken.
    writeDataFile(folder, {R"({"time":1,"number":2147483647,"frames":[{"cameraInd":4.9,"width":-2147483648,)"
                           R"("height":2147483647.5}]})",
                           R"({"time":1,"trigger":{"tag":-7.9}})"});
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    InputSample sample;
    ASSERT_TRUE(input->next(sample));
    ASSERT_TRUE(sample.frames);
    EXPECT_EQ(sample.frameNumber, 2147483647);
    // The index 4.9 becomes camera 4, which makes a list of five with the given frame at the back.
    ASSERT_EQ(sample.frames->size(), 5u);
    // The literal 2147483648 does not fit a 32-bit int, so the expected value has a wider type;
    // the comparison still holds as the width is widened.
    EXPECT_EQ(sample.frames->back().width, -2147483648);
    EXPECT_EQ(sample.frames->back().height, 2147483647);
    ASSERT_TRUE(input->next(sample));
    // Truncation goes towards zero: -7.9 gives -7, where rounding down would give -8.
    EXPECT_EQ(sample.triggerTag, -7);
    EXPECT_EQ(input->readingCounts().linesSkipped, 0u);
}

// A file of many bad lines reports the first ten and counts them all; the
// count goes to the replay's summary, so the reader prints none of its own
// when it goes away.
TEST(InputJSONL, ManySkippedLinesAreCountedButNotAllReported) {
    ScratchFolder folder;
    writeDataFile(folder, std::vector<std::string>(25, R"({"time":1,"sensor":{"type":"gyroscope"}})"));
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readAll(*input).size(), 25u);
    // Has to be read before the reset below, after which there is no reader left to ask.
    EXPECT_EQ(input->readingCounts().linesSkipped, 25u);
    // The reader is destroyed while stderr is still captured, so that a closing total printed on
    // destruction would be caught by the last check.
    input.reset();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr(" line 10: sensor.values is missing; line skipped.\n"));
    // From the eleventh on, lines are no longer named; one general notice stands in for them.
    EXPECT_THAT(errors, testing::Not(HasSubstr(" line 11: ")));
    EXPECT_THAT(errors, HasSubstr("Orvanta WARN: Further lines of " + folder.file("data.jsonl") +
                                  " that cannot be used are counted, not shown.\n"));
    EXPECT_THAT(errors, testing::Not(HasSubstr(" in all ")));
}

TEST(InputJSONL, UnparsableLinesWarnAndGiveEmptySamples) {
    ScratchFolder folder;
    // Three of the five lines cannot be parsed: the blank one, the broken one and the one with
    // 1e400, which is beyond the largest double of about 1.8e308. The good lines around them show
    // that reading carries on.
    writeDataFile(folder, {R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2,3]}})", "", "{not json",
                           R"({"time":1e400,"trigger":{"tag":1}})", R"({"time":2,"trigger":{"tag":1}})"});
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    testing::internal::CaptureStderr();
    const auto samples = readAll(*input);
    const std::string errors = testing::internal::GetCapturedStderr();
    // One sample per line, unparsable ones included, so the indexes below match the lines of the
    // file.
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_TRUE(isEmpty(samples[1]));
    EXPECT_TRUE(isEmpty(samples[2]));
    EXPECT_TRUE(isEmpty(samples[3])) << "a number beyond a double is no JSON the reader can take";
    EXPECT_EQ(samples[4].triggerTag, 1);
    // A blank line is not passed over silently; it is reported with nothing between the
    // backquotes.
    EXPECT_THAT(errors, HasSubstr("Orvanta WARN: Failed to parse JSONL input: ``\n"));
    EXPECT_THAT(errors, HasSubstr("Orvanta WARN: Failed to parse JSONL input: `{not json`\n"));
    EXPECT_THAT(errors, HasSubstr("Orvanta WARN: exception [json.exception.parse_error"));
    // This line is well-formed, but the JSON library refuses the number with an exception of
    // another type than for broken syntax, so both types have to be caught.
    EXPECT_THAT(errors, HasSubstr("Orvanta WARN: exception [json.exception.out_of_range.406] number overflow"));
    EXPECT_EQ(input->readingCounts().linesSkipped, 3u) << "lines that are not JSON are skipped lines too";
}

TEST(InputJSONL, CarriageReturnsAreDroppedAndRewindStartsAgain) {
    ScratchFolder folder;
    // Written as raw text to control the line ends. The final line break must not produce a third
    // sample.
    folder.write("data.jsonl", "{\"version\":\"1.0.0\"}\r\n{\"time\":3,\"trigger\":{\"tag\":4}}\r\n");
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    const auto first = readAll(*input);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].triggerTag, 4);
    // Called after the end of the file was reached, so rewinding has to clear that state as well
    // as go back to the header.
    input->rewind();
    const auto again = readAll(*input);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(isEmpty(again[0]));
    EXPECT_EQ(again[1].triggerTag, 4);
}

TEST(InputJSONL, InvalidPosesWarnAndAreDropped) {
    // These lines parse and their values have usable kinds, but the entry as a whole is refused.
    // Such warnings carry no file or line number and are compared letter for letter, so a change
    // of wording in the reader has to be made here too. In the second case the bad orientation
    // costs the whole pose, valid position included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"time":1,"externalPose":{"position":{"x":null}}})",
         "Orvanta WARN: Invalid position in `externalPose` pose.\n"},
        {R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1}}})",
         "Orvanta WARN: Invalid orientation in `externalPose` pose.\n"},
        {R"({"time":1,"vps":{"rays":[[1,0,0]],"points":[[1,2,3]],"latLonAlt":[[1,2,3]]}})",
         "Orvanta WARN: vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is skipped\n"},
    };
    for (const auto &[line, warning] : cases) {
        SCOPED_TRACE(line);
        ScratchFolder folder;
        writeDataFile(folder, {line});
        auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
        InputSample sample;
        testing::internal::CaptureStderr();
        // The entry is refused, yet the call still succeeds and delivers a sample.
        ASSERT_TRUE(input->next(sample));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
        EXPECT_FALSE(sample.externalPose);
        EXPECT_FALSE(sample.vpsPoints);
        EXPECT_FALSE(sample.vpsWgsPoints);
    }
}

// Once a visual-positioning entry has carried a pose, external pose lines are
// ignored for good, also after a rewind.
TEST(InputJSONL, VpsPosesReplaceExternalPoseLines) {
    ScratchFolder folder;
    // Both ways of writing an external pose are tried, since both have to give way to the vps
    // pose.
    const std::string external = R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3}}})";
    const std::string named = R"({"time":1,"pose":{"name":"externalPose","position":{"x":1,"y":2,"z":3}}})";
    writeDataFile(folder,
                  {external, R"({"time":2,"vps":{"rays":[],"points":[],"pose":{"position":{"x":5,"y":6,"z":7}}}})",
                   external, named});
    for (bool useVps : {false, true}) {
        odometry::Parameters parameters;
        parameters.core.useVps = useVps;
        auto input = odometry::createInputJSONL(folder.str(), parameters, false);
        // Four lines read twice give eight samples: 0 to 3 from the first pass, 4 to 7 from the
        // second, with the vps line at 1 and 5.
        auto samples = readAll(*input);
        input->rewind();
        const auto again = readAll(*input);
        samples.insert(samples.end(), again.begin(), again.end());
        ASSERT_EQ(samples.size(), 8u);
        EXPECT_TRUE(samples[0].externalPose);
        // With useVps the pose inside the vps entry becomes the external pose, even though the
        // entry has no rays or points; without it the pose is ignored.
        EXPECT_EQ(bool(samples[1].externalPose), useVps);
        if (useVps) {
            EXPECT_EQ(samples[1].externalPose->pose.position.x, 5);
        }
        // Sample 4 is the first line again. It had a pose in the first pass, but with useVps it
        // has none now, because rewinding does not forget that a vps pose was seen.
        for (std::size_t i : {2u, 3u, 4u, 6u, 7u}) EXPECT_EQ(bool(samples[i].externalPose), !useVps) << i;
    }
}

TEST(InputJSONL, AMissingDataFileIsReported) {
    ScratchFolder folder;
    // The file is opened on creation, so the error comes from createInputJSONL itself and not from
    // the first next().
    EXPECT_EQ(errorOf([&] { odometry::createInputJSONL(folder.str(), odometry::Parameters(), false); }),
              "Orvanta error: Could not open " + folder.file("data.jsonl") + ".");
}

} // namespace

// Frames lines may trail the IMU lines of their time by a camera's latency;
// lines much further back mean the file is not sorted, which is said once,
// at the first such line.
TEST(InputJSONL, LinesOutOfTimeOrderAreNamedOnce) {
    // Both fragments begin with a comma and close the outer brace, so that an opening brace and a
    // time put in front make a complete line.
    const std::string gyroscope = R"(,"sensor":{"type":"gyroscope","values":[1,2,3]}})";
    const std::string frames = R"(,"number":1,"frames":[{"cameraInd":0}]})";
    ScratchFolder folder;
    writeDataFile(folder, {"{\"time\":1" + gyroscope, "{\"time\":3" + gyroscope, "{\"time\":2.2" + frames,
                           "{\"time\":3.5" + gyroscope, "{\"time\":0.5" + frames, "{\"time\":0.1" + gyroscope,
                           R"({"time":0,"trigger":{"tag":1}})"});
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    testing::internal::CaptureStderr();
    // Lines out of order are reported but not dropped: all seven give a sample.
    EXPECT_EQ(readAll(*input).size(), 7u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: " + folder.file("data.jsonl") +
                  " line 5: time 0.500000 s is 3.0000 s earlier than the 3.500000 s of line 4: data.jsonl must be in "
                  "time order (sort its lines by time).\n");
}
