/*
 * Turns session outputs into JSON in two stages. A document parsed from a fixed template is
 * refreshed in place by updateOutputExtras; outputJson parses such extras back from text and
 * writes the output's own members over them. Small helpers give vectors, quaternions and matrices
 * one shape wherever they occur. No state is kept here between calls.
 */
#include "api/outputs/vio_output_json.h"

#include "api/outputs/gnss_vio_output.h"
#include "api/outputs/output_conversion.h"
#include "odometry/records/output.h"
#include "util/base/error.h"

#include <array>

namespace api {
namespace {

using nlohmann::json;

// The extras every session starts from; "stationary" is kept for readers of
// older lines and never changes.
const char *const OUTPUT_EXTRAS_TEMPLATE = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "orientationCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "biasCovarianceDiagonal": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "stationary": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

json vectorJson(double x, double y, double z) { return json{{"x", x}, {"y", y}, {"z", z}}; }
json vectorJson(const orvanta::Vector3d &v) { return vectorJson(v.x, v.y, v.z); }
json vectorJson(const Eigen::Vector3d &v) { return vectorJson(v.x(), v.y(), v.z()); }

json quaternionJson(const orvanta::Quaternion &q) { return json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

// Three bare numbers in braces become a JSON array, so element (r, c) is found at [r][c], here as
// in the Eigen overload.
json matrixJson(const std::array<std::array<double, 3>, 3> &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back(json{row[0], row[1], row[2]});
    return rows;
}

json matrixJson(const Eigen::Matrix3d &m) {
    json rows = json::array();
    for (int r = 0; r < 3; ++r) rows.push_back(json{m(r, 0), m(r, 1), m(r, 2)});
    return rows;
}

json poseEntryJson(const orvanta::Pose &pose) {
    return json{{"time", pose.time},
                {"position", vectorJson(pose.position)},
                {"orientation", quaternionJson(pose.orientation)}};
}

// Without a default case a compiler can warn when a new status lacks a name; a value outside the
// enumerators reaches the throw.
const char *trackingStatusName(orvanta::TrackingStatus status) {
    switch (status) {
    case orvanta::TrackingStatus::INIT: return "INIT";
    case orvanta::TrackingStatus::TRACKING: return "TRACKING";
    case orvanta::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    util::throwError("invalid tracking status");
}

// Nested under "globalPose", so its velocityCovariance does not clash with the output's own.
json globalPoseJson(const orvanta::GnssVioOutput &global) {
    return json{{"coordinates",
                 {{"latitude", global.coordinates.latitude},
                  {"longitude", global.coordinates.longitude},
                  {"altitude", global.coordinates.altitude}}},
                {"orientation", quaternionJson(global.orientation)},
                {"velocity", vectorJson(global.velocity)},
                {"enuPositionCovariance", matrixJson(global.enuPositionCovariance)},
                {"velocityCovariance", matrixJson(global.velocityCovariance)},
                {"status", gnssStatusName(global.status)}};
}

} // namespace

// Parses anew at each call, so updating one document leaves the others alone.
json createOutputExtrasDocument() { return json::parse(OUTPUT_EXTRAS_TEMPLATE); }

// Works in place on an object such as createOutputExtrasDocument returns. stationaryImu and
// trackingQuality are not in the template, so they appear only from the first update on.
void updateOutputExtras(json &document, const odometry::Output &output, const TravelledDistance &distance,
                        const std::vector<orvanta::Pose> *poseTrail) {
    document["positionCovariance"] = matrixJson(output.positionCovariance());
    document["velocityCovariance"] = matrixJson(output.velocityCovariance());
    document["orientationCovariance"] = matrixJson(output.orientationCovariance());
    // As a double, a whole value is written as 500.0 and not 500, like the template's 0.0.
    document["focalLength"] = static_cast<double>(output.focalLength);
    document["travelledDistance"] = distance.travelledDistance;
    document["travelledDistanceXY"] = distance.travelledDistanceXY;
    // A reference, so the writes below land inside the document; a copy would be lost.
    json &mean = document["biasMean"];
    mean["gyroscopeAdditive"] = vectorJson(output.biasMeanGyroscopeAdditive());
    mean["accelerometerAdditive"] = vectorJson(output.biasMeanAccelerometerAdditive());
    mean["accelerometerTransform"] = vectorJson(output.biasMeanAccelerometerTransform());
    json &diagonal = document["biasCovarianceDiagonal"];
    diagonal["gyroscopeAdditive"] = vectorJson(output.biasCovarianceDiagonalGyroscopeAdditive());
    diagonal["accelerometerAdditive"] = vectorJson(output.biasCovarianceDiagonalAccelerometerAdditive());
    diagonal["accelerometerTransform"] = vectorJson(output.biasCovarianceDiagonalAccelerometerTransform());
    document["stationaryImu"] = output.stationaryImu;
    document["stationaryVisual"] = output.stationaryVisual;
    document["trackingQuality"] = static_cast<double>(output.trackingQuality);
    // Without a height the key is left alone: absent before the first height, still holding the
    // last one afterwards.
    if (output.heightAboveGround) document["aboveGroundLevelMeters"] = *output.heightAboveGround;
    if (poseTrail) {
        // Starting from an array makes an empty trail come out as [] instead of null.
        json trail = json::array();
        for (const orvanta::Pose &pose : *poseTrail) trail.push_back(poseEntryJson(pose));
        document["poseTrail"] = std::move(trail);
    }
}

std::string outputJson(const orvanta::VioOutput &output, const std::string &extraJson) {
    json value;
    // Extras go in first so that the members below win on shared keys such as positionCovariance.
    // update turns the null value into an object; without extras the first keyed assignment does
    // so. Malformed extras make parse throw.
    if (!extraJson.empty()) value.update(json::parse(extraJson));
    value["time"] = output.pose.time;
    value["position"] = vectorJson(output.pose.position);
    value["orientation"] = quaternionJson(output.pose.orientation);
    value["velocity"] = vectorJson(output.velocity);
    value["angularVelocity"] = vectorJson(output.angularVelocity);
    value["acceleration"] = vectorJson(output.acceleration);
    value["status"] = trackingStatusName(output.status);
    value["positionCovariance"] = matrixJson(output.positionCovariance);
    value["velocityCovariance"] = matrixJson(output.velocityCovariance);
    if (output.globalPose) value["globalPose"] = globalPoseJson(*output.globalPose);
    // Indent -1 keeps everything on one line. The replace handler puts U+FFFD for invalid UTF-8,
    // where the default would throw; NaN and infinity are written as null.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string VioOutputImpl::asJson() const { return outputJson(*this, extraJson); }

} // namespace api
