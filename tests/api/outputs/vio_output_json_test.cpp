/*
 * Pins down the JSON text of an output: which keys appear under which switches, how numbers and
 * statuses are written, and what carries over from one output to the next. Most tests set switches
 * on a ConversionFixture, build it, pass an odometry output through its converter and read the
 * text of the delivered result. Two tests fill or subclass the output type directly, to reach
 * exact values and failures that a conversion would make awkward. Switches have to be set before
 * build().
 */
#include "api/outputs/output_fixture.h"
#include "api/outputs/vio_output_json.h"
#include "support/exception_message.h"
#include "util/sensors/gnss.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Parses the text, so malformed JSON throws here. nlohmann::json keeps object members sorted by
// key, which is why the expected lists are alphabetical.
std::vector<std::string> topLevelKeys(const std::string &text) {
    std::vector<std::string> keys;
    const nlohmann::json parsed = nlohmann::json::parse(text);
    for (const auto &item : parsed.items()) keys.push_back(item.key());
    return keys;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Builds an output with the optional fields filled in with recognisable values, so a test can tell
// a reported value from a default. It leaves out height and global data, which the tests add
// themselves.
odometry::Output richOutput(double time) {
    odometry::Output output = odometryOutput(time, Eigen::Vector3d(1, 2, 3), worldToImu(Eigen::Matrix3d::Identity()));
    // Has no exact binary form, so the text shows whether the float was widened to double: it then
    // prints as 0.10000000149011612.
    output.focalLength = 0.1f;
    output.trackingQuality = 0.5f;
    output.stationaryImu = true;
    output.setGyroscopeAdditiveBias(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
    output.setPoseTrail(std::make_shared<odometry::Output::PoseTrail>());
    output.setPoseTrailPose(0, time, 1, Eigen::Vector3d(1, 2, 3), worldToImu(Eigen::Matrix3d::Identity()));
    return output;
}

// Reads the newest delivered output right after converting, which relies on delivery happening
// inside convertOutput(). Calling it twice with the same fixture keeps the converter's state, and
// the persistence test depends on that.
std::string convertedJson(ConversionFixture &fixture, const odometry::Output &output) {
    fixture.converter->convertOutput(output);
    return fixture.delivered.back()->asJson();
}

TEST(VioOutputJson, DefaultTextHoldsTheMainFieldsInKeyOrder) {
    for (bool poseTrail : {false, true}) {
        ConversionFixture fixture;
        fixture.parameters.core.outputPoseTrailJson = poseTrail; // no effect without extras
        fixture.build();
        const std::string text = convertedJson(fixture, richOutput(1.0));
        EXPECT_EQ(topLevelKeys(text),
                  (std::vector<std::string>{"acceleration", "angularVelocity", "orientation", "position",
                                            "positionCovariance", "status", "time", "velocity", "velocityCovariance"}));
        EXPECT_TRUE(contains(text, R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0})")) << text;
        EXPECT_TRUE(contains(text, R"("position":{"x":1.0,"y":2.0,"z":3.0})")) << text;
        EXPECT_TRUE(contains(text, R"("status":"TRACKING")")) << text;
        EXPECT_FALSE(contains(text, " ")) << "compact";
    }
}

TEST(VioOutputJson, ExactTextOfASmallOutput) {
    api::VioOutputImpl output;
    // The orientation is initialised as x, y, z, w, so the trailing 1.0 is the scalar that the
    // text prints first as "w".
    output.pose = {0.5, {1e-5, -2.0, 0.1}, {0.0, 0.0, 0.0, 1.0}};
    output.velocity = {1.0, 0.0, 0.0};
    output.angularVelocity = {0.0, 0.0, 0.0};
    output.acceleration = {0.0, 0.0, 9.81};
    output.status = orvanta::TrackingStatus::LOST_TRACKING;
    // JSON has no NaN, so this entry is expected as null, in the third column of the second row.
    output.positionCovariance[1][2] = std::nan("");
    // Comparing the whole string fixes what parsing would hide: the key order, the ".0" on whole
    // numbers, the short form 1e-05 and the absence of spaces.
    EXPECT_EQ(output.asJson(),
              R"({"acceleration":{"x":0.0,"y":0.0,"z":9.81},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
              R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1e-05,"y":-2.0,"z":0.1},)"
              R"("positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,null],[0.0,0.0,0.0]],"status":"LOST_TRACKING",)"
              R"("time":0.5,"velocity":{"x":1.0,"y":0.0,"z":0.0},)"
              R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})");
}

TEST(VioOutputJson, ExtrasAndGlobalPoseGiveTheFullKeyOrder) {
    ConversionFixture fixture;
    fixture.parameters.core.outputExtraJson = true;
    fixture.build();
    odometry::Output output = richOutput(1.0);
    // Height, origin, alignment and global status are added on top of the rich output so that
    // aboveGroundLevelMeters and globalPose have something to report.
    output.heightAboveGround = 12.5;
    output.globalOrigin = util::GnssConverter::fromOrigin({60.0, 25.0, 10.0});
    output.globallyAligned = true;
    output.globalStatus = 1;
    const std::string text = convertedJson(fixture, output);
    EXPECT_EQ(topLevelKeys(text), (std::vector<std::string>{"aboveGroundLevelMeters",
                                                            "acceleration",
                                                            "angularVelocity",
                                                            "biasCovarianceDiagonal",
                                                            "biasMean",
                                                            "focalLength",
                                                            "globalPose",
                                                            "orientation",
                                                            "orientationCovariance",
                                                            "poseTrail",
                                                            "position",
                                                            "positionCovariance",
                                                            "stationary",
                                                            "stationaryImu",
                                                            "stationaryVisual",
                                                            "status",
                                                            "time",
                                                            "trackingQuality",
                                                            "travelledDistance",
                                                            "travelledDistanceXY",
                                                            "velocity",
                                                            "velocityCovariance"}));
    const nlohmann::json parsed = nlohmann::json::parse(text);
    // The nested object is dumped back to text so that the same key helper can list its members.
    EXPECT_EQ(topLevelKeys(parsed["globalPose"].dump()),
              (std::vector<std::string>{"coordinates", "enuPositionCovariance", "orientation", "status", "velocity",
                                        "velocityCovariance"}));
    // Searches the whole text, so this finds the status at whatever depth it stands; the outer
    // object and globalPose both have that key.
    EXPECT_TRUE(contains(text, R"("status":"GNSS")")) << text;
    EXPECT_TRUE(contains(text, R"("focalLength":0.10000000149011612)")) << text;
    // The rich output does carry a trail with one pose. With only the extras switched on, the key
    // is still written but its array stays empty.
    EXPECT_TRUE(contains(text, R"("poseTrail":[])")) << "no trail without its switch";
    EXPECT_TRUE(contains(text, R"("stationary":false,"stationaryImu":true,"stationaryVisual":false)")) << text;
    // The gyroscope mean is the first vector given to setGyroscopeAdditiveBias(), (1, 2, 3); the
    // second one, (4, 5, 6), must not show up here.
    EXPECT_TRUE(contains(text, R"("biasMean":{"accelerometerAdditive":{"x":0.0,"y":0.0,"z":0.0},)"
                               R"("accelerometerTransform":{"x":0.0,"y":0.0,"z":0.0},)"
                               R"("gyroscopeAdditive":{"x":1.0,"y":2.0,"z":3.0}})"))
        << text;
    EXPECT_DOUBLE_EQ(parsed["aboveGroundLevelMeters"].get<double>(), 12.5);
    EXPECT_DOUBLE_EQ(parsed["trackingQuality"].get<double>(), 0.5);
    EXPECT_EQ(parsed["globalPose"].count("angularVelocity"), 0u);
}

TEST(VioOutputJson, ExtrasPersistAcrossOutputs) {
    ConversionFixture fixture;
    fixture.parameters.core.outputExtraJson = true;
    // The trail needs both switches: this one has no effect unless outputExtraJson is set too.
    fixture.parameters.core.outputPoseTrailJson = true;
    fixture.build();
    odometry::Output first = richOutput(1.0);
    first.heightAboveGround = 7.0;
    const nlohmann::json one = nlohmann::json::parse(convertedJson(fixture, first));
    ASSERT_EQ(one["poseTrail"].size(), 1u);
    EXPECT_EQ(one["poseTrail"][0].dump(),
              R"({"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0},"time":1.0})");

    // A plain output without height, trail or focal length, so whatever the second text says about
    // them comes from the converter's state or from defaults.
    odometry::Output second = odometryOutput(2.0, Eigen::Vector3d(1, 2, 4), worldToImu(Eigen::Matrix3d::Identity()));
    const nlohmann::json two = nlohmann::json::parse(convertedJson(fixture, second));
    EXPECT_DOUBLE_EQ(two["aboveGroundLevelMeters"].get<double>(), 7.0) << "kept from the last report";
    // The first position (1, 2, 3) lies sqrt(1 + 4 + 9), about 3.742, from the origin, and the
    // step to (1, 2, 4) adds 1, giving about 4.742.
    EXPECT_DOUBLE_EQ(two["travelledDistance"].get<double>(), std::sqrt(14.0) + 1.0) << "from the origin, then 1 m up";
    EXPECT_TRUE(two["poseTrail"].empty()) << "the trail is rewritten every output";
    // Unlike the height, the focal length is not remembered: the first output reported 0.1, and
    // this one falls back to -1.
    EXPECT_DOUBLE_EQ(two["focalLength"].get<double>(), -1.0);
}

TEST(VioOutputJson, FailuresAndTheBaseClass) {
    api::VioOutputImpl output;
    // A status the writer has no name for has to raise an error instead of producing text with a
    // made-up status.
    output.status = static_cast<orvanta::TrackingStatus>(3);
    EXPECT_EQ(errorOf([&] { output.asJson(); }), "Orvanta error: invalid tracking status");

    // Supplies getCameraPose() only, so the asJson() called below is the one inherited from the
    // base class.
    struct Plain : orvanta::VioOutput {
        orvanta::CameraPose getCameraPose(int) const override { return {}; }
    };
    EXPECT_EQ(Plain().asJson(), "");
}

} // namespace
