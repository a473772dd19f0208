// GNSS fixes, WGS-84 poses, global poses and the pose rule shared by external
// poses and visual positioning.

#include "orvanta/helpers.h"
#include "replay/reader/jsonl_line_parser.h"
#include "util/base/error.h"

namespace replay {
namespace {

// All three members are required. Field's operator[] throws a LineError for a missing one, so a
// fix without altitude is refused rather than placed at height 0.
orvanta::WgsCoordinates coordinates(const Field &object) {
    return {object["latitude"].number(), object["longitude"].number(), object["altitude"].number()};
}

orvanta::Quaternion quaternionXyzw(const Field &object) {
    return {object["x"].number(), object["y"].number(), object["z"].number(), object["w"].number()};
}

// Pose kinds of named WGS-84 poses; -1 for a name that gives none.
std::int32_t wgsPoseKind(const std::string &name) {
    // These numbers end up in the `kind` of the WGS-84 pose; parseGnssFix writes the same 0 for
    // its fixes.
    if (name == "gps") return 0;
    if (name == "external" || name == "externalPose") return 1;
    if (name == "groundTruth") return 2;
    return -1;
}

} // namespace

orvanta::InputGlobalPose parseGnssFix(const Field &object, double time) {
    orvanta::InputGlobalPose fix;
    fix.time = time;
    // A full covariance wins over the accuracy values, which are then not read at all, so a
    // malformed "accuracy" beside it does not throw.
    if (object.has("enuPositionCovariance")) {
        fix.positionCovariance = object["enuPositionCovariance"].matrix3();
    } else {
        const double accuracy = object.has("accuracy") ? object["accuracy"].number() : 1.0;
        // The vertical value falls back to the horizontal one: accuracy 5 alone gives 5 and 5,
        // verticalAccuracy 3 alone gives 1 and 3, and neither gives 1 and 1.
        const double vertical = object.has("verticalAccuracy") ? object["verticalAccuracy"].number() : accuracy;
        fix.positionCovariance = orvanta::buildCovarianceMatrix(accuracy, vertical);
    }
    fix.coordinates = coordinates(object);
    fix.orientation = {0, 0, 0, 0};
    fix.orientationVariance = -1;
    if (object.has("enuOrientation")) {
        fix.orientation = quaternionXyzw(object["enuOrientation"]);
        // A variance counts only together with an orientation here; without "enuOrientation" the
        // -1 set above stays. parseNamedWgsPose reads the two independently.
        if (object.has("enuOrientationVariance")) fix.orientationVariance = object["enuOrientationVariance"].number();
    }
    fix.kind = 0;
    return fix;
}

void parseNamedWgsPose(const Field &pose, odometry::InputSample &sample) {
    // "name" must be a string, or this throws. An unknown name returns before the coordinates are
    // read, so its other members may be missing or malformed.
    const std::int32_t kind = wgsPoseKind(pose["name"].text());
    if (kind < 0) return;
    orvanta::InputGlobalPose wgs;
    wgs.time = sample.time;
    wgs.coordinates = coordinates(pose);
    wgs.positionCovariance = odometry::InputSample::IDENTITY3;
    if (pose.has("enuPositionCovariance")) wgs.positionCovariance = pose["enuPositionCovariance"].matrix3();
    wgs.orientation = {0, 0, 0, 0};
    if (pose.has("enuOrientation")) wgs.orientation = quaternionXyzw(pose["enuOrientation"]);
    wgs.orientationVariance = pose.has("enuOrientationVariance") ? pose["enuOrientationVariance"].number() : -1.0;
    wgs.kind = kind;
    // Stored last, so a member that throws on the way leaves the sample's wgsPose as it was.
    sample.wgsPose = wgs;
}

void parseGlobalPose(const Field &globalPose, odometry::InputSample &sample) {
    odometry::InputSample::GlobalPose pose;
    pose.time = sample.time;
    pose.coordinates = coordinates(globalPose["coordinates"]);
    pose.orientation = quaternionXyzw(globalPose["orientation"]);
    // The one optional member: without it the covariance keeps the default of GlobalPose.
    // Coordinates, orientation and velocity throw when missing.
    if (globalPose.has("enuPositionCovariance"))
        pose.positionCovariance = globalPose["enuPositionCovariance"].matrix3();
    pose.velocity = globalPose["velocity"].xyz();
    sample.globalPose = pose;
}

bool parsePoseObject(const char *label, double time, const Field &object, orvanta::Pose &pose) {
    // Clears whatever the caller's pose held. On a false return it may be partly filled, so
    // callers must drop it.
    pose = orvanta::Pose{};
    pose.time = time;
    pose.orientation = {0, 0, 0, 0};
    // A position that is null, is no object or has a null "x" is warned about here. Once "x" has a
    // value, a missing "y" or "z" throws from xyz() instead.
    if (!object.has("position") || !object["position"].hasValue("x")) {
        util::warn("Invalid position in `%s` pose.", label);
        return false;
    }
    const auto position = object["position"].xyz();
    pose.position = {position[0], position[1], position[2]};
    // Without an "orientation" key the pose is still accepted and keeps the all-zero quaternion. A
    // key that is there but holds no "x" is refused below.
    if (!object.has("orientation")) return true;
    if (!object["orientation"].hasValue("x")) {
        util::warn("Invalid orientation in `%s` pose.", label);
        return false;
    }
    pose.orientation = quaternionXyzw(object["orientation"]);
    return true;
}

std::optional<odometry::InputSample::ExternalPose> parseExternalPoseObject(const char *label, double time,
                                                                           const Field &object) {
    odometry::InputSample::ExternalPose external;
    // Both variances are read before the pose, so a malformed one throws even when the pose itself
    // would only have been warned about.
    external.orientationVariance = object.has("orientationVariance") ? object["orientationVariance"].number() : 1.0;
    if (object.has("positionCovariance")) external.positionCovariance = object["positionCovariance"].matrix3();
    if (!parsePoseObject(label, time, object, external.pose)) return std::nullopt;
    return external;
}

} // namespace replay
