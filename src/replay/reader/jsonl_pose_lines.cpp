// GNSS fixes, WGS-84 poses, global poses and the pose rule shared by external
// poses and visual positioning.

#include "orvanta/helpers.h"
#include "replay/reader/jsonl_line_parser.h"
#include "util/base/error.h"

namespace replay {
namespace {

orvanta::WgsCoordinates coordinates(const Json &object) {
    return {object.at("latitude").get<double>(), object.at("longitude").get<double>(),
            object.at("altitude").get<double>()};
}

orvanta::Quaternion quaternionXyzw(const Json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(), object.at("z").get<double>(),
            object.at("w").get<double>()};
}

// Pose kinds of named WGS-84 poses; -1 for a name that gives none.
std::int32_t wgsPoseKind(const std::string &name) {
    if (name == "gps") return 0;
    if (name == "external" || name == "externalPose") return 1;
    if (name == "groundTruth") return 2;
    return -1;
}

} // namespace

orvanta::InputGlobalPose parseGnssFix(const Json &object, double time) {
    orvanta::InputGlobalPose fix;
    fix.time = time;
    if (object.contains("enuPositionCovariance")) {
        fix.positionCovariance = matrix3(object["enuPositionCovariance"]);
    } else {
        const double accuracy = object.contains("accuracy") ? object["accuracy"].get<double>() : 1.0;
        const double vertical = object.contains("verticalAccuracy") ? object["verticalAccuracy"].get<double>()
                                                                    : accuracy;
        fix.positionCovariance = orvanta::buildCovarianceMatrix(accuracy, vertical);
    }
    fix.coordinates = coordinates(object);
    fix.orientation = {0, 0, 0, 0};
    fix.orientationVariance = -1;
    if (object.contains("enuOrientation")) {
        fix.orientation = quaternionXyzw(object["enuOrientation"]);
        if (object.contains("enuOrientationVariance")) {
            fix.orientationVariance = object["enuOrientationVariance"].get<double>();
        }
    }
    fix.kind = 0;
    return fix;
}

void parseNamedWgsPose(const Json &pose, odometry::InputSample &sample) {
    const std::int32_t kind = wgsPoseKind(pose.at("name").get<std::string>());
    if (kind < 0) return;
    orvanta::InputGlobalPose wgs;
    wgs.time = sample.time;
    wgs.coordinates = coordinates(pose);
    wgs.positionCovariance = odometry::InputSample::IDENTITY3;
    if (pose.contains("enuPositionCovariance")) wgs.positionCovariance = matrix3(pose["enuPositionCovariance"]);
    wgs.orientation = {0, 0, 0, 0};
    if (pose.contains("enuOrientation")) wgs.orientation = quaternionXyzw(pose["enuOrientation"]);
    wgs.orientationVariance = pose.contains("enuOrientationVariance") ? pose["enuOrientationVariance"].get<double>()
                                                                      : -1.0;
    wgs.kind = kind;
    sample.wgsPose = wgs;
}

void parseGlobalPose(const Json &globalPose, odometry::InputSample &sample) {
    odometry::InputSample::GlobalPose pose;
    pose.time = sample.time;
    pose.coordinates = coordinates(globalPose.at("coordinates"));
    pose.orientation = quaternionXyzw(globalPose.at("orientation"));
    if (globalPose.contains("enuPositionCovariance")) {
        pose.positionCovariance = matrix3(globalPose["enuPositionCovariance"]);
    }
    pose.velocity = vectorXyz(globalPose.at("velocity"));
    sample.globalPose = pose;
}

bool parsePoseObject(const char *label, double time, const Json &object, orvanta::Pose &pose) {
    pose = orvanta::Pose{};
    pose.time = time;
    pose.orientation = {0, 0, 0, 0};
    if (!object.contains("position") || !hasValue(object["position"], "x")) {
        util::warn("Invalid position in `%s` pose.", label);
        return false;
    }
    const auto position = vectorXyz(object["position"]);
    pose.position = {position[0], position[1], position[2]};
    if (!object.contains("orientation")) return true;
    if (!hasValue(object["orientation"], "x")) {
        util::warn("Invalid orientation in `%s` pose.", label);
        return false;
    }
    pose.orientation = quaternionXyzw(object["orientation"]);
    return true;
}

} // namespace replay
