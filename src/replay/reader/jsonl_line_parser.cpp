#include "replay/reader/jsonl_line_parser.h"

#include "replay/reader/lidar_file_reader.h"
#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/sensors/lidar_model.h"

#include <array>
#include <fstream>
#include <utility>

namespace replay {
namespace {

// Keys whose lines go on as raw JSON text, with the key's replacement.
constexpr std::array<std::pair<const char *, const char *>, 6> PASS_THROUGH_KEYS = {{
    {"groundTruth", nullptr},
    {"ARKit", nullptr},
    {"arengine", nullptr},
    {"arcore", nullptr},
    {"realsense", nullptr},
    {"outputPrevious", "output"},
}};

bool passThrough(const Json &value, const std::string &line, odometry::InputSample &sample) {
    for (const auto &[key, replacement] : PASS_THROUGH_KEYS) {
        if (!value.contains(key)) continue;
        std::string text = line;
        if (replacement) {
            const std::size_t at = text.find(key);
            if (at != std::string::npos) text.replace(at, std::string(key).size(), replacement);
        }
        sample.jsonLine = std::move(text);
        return true;
    }
    return false;
}

} // namespace

JsonlLineParser::JsonlLineParser(const std::string &folder, const JsonlReaderSettings &settings, bool readGlobalPoses)
    : folder(folder), settings(settings), readGlobalPoses(readGlobalPoses) {}

void JsonlLineParser::parse(const std::string &line, odometry::InputSample &sample) {
    Json value;
    try {
        value = Json::parse(line);
    } catch (const Json::parse_error &e) {
        util::warn("Failed to parse JSONL input: `%s`", line.c_str());
        util::warn("exception %s", e.what());
        return;
    }
    if (!value.is_object() || value.contains("version") || !value.contains("time")) return;
    sample.time = value["time"].get<double>();
    parseKind(value, line, sample);
}

void JsonlLineParser::parseKind(const Json &value, const std::string &line, odometry::InputSample &sample) {
    if (readGlobalPoses && value.contains("globalPose")) return parseGlobalPose(value["globalPose"], sample);
    if (value.contains("sensor")) return parseSensor(value["sensor"], sample);
    if (value.contains("barometer")) return parseBarometer(value["barometer"], sample);
    if (value.contains("frames")) return parseFrames(value, sample);
    if (value.contains("lidar")) return parseLidar(value["lidar"], sample);
    if (value.contains("depth")) return;
    for (const char *key : {"gps", "rtkgps"}) {
        if (value.contains(key)) {
            sample.wgsPose = parseGnssFix(value[key], sample.time);
            return;
        }
    }
    if (value.contains("externalPose")) return parseExternalPose("externalPose", value["externalPose"], sample);
    if (value.contains("pose")) {
        const Json &pose = value["pose"];
        if (pose.contains("latitude")) return parseNamedWgsPose(pose, sample);
        return parseExternalPose(pose.at("name").get<std::string>(), pose, sample);
    }
    if (value.contains("trigger")) {
        const Json &trigger = value["trigger"];
        if (trigger.contains("tag")) sample.triggerTag = trigger["tag"].get<std::int32_t>();
        return;
    }
    if (value.contains("vps")) return parseVps(value["vps"], sample);
    if (value.contains("externalVelocity")) {
        const Json &velocity = value["externalVelocity"];
        odometry::InputSample::ExternalVelocity external;
        external.velocity = vectorXyz(velocity.at("velocity"));
        if (velocity.contains("velocityCovariance")) external.covariance = matrix3(velocity["velocityCovariance"]);
        sample.externalVelocity = external;
        return;
    }
    if (value.contains("worldMagneticField")) {
        sample.worldMagneticField = vector3(value["worldMagneticField"].at("vector"));
        return;
    }
    passThrough(value, line, sample);
}

void JsonlLineParser::parseLidar(const Json &lidar, odometry::InputSample &sample) {
    const std::string dataFile = lidar.at("dataFile").get<std::string>();
    checkInsideFolder(dataFile, "a lidar line");
    const std::string path = util::joinPath(folder, dataFile);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (!lidarWarned) util::warn("Lidar data file(s) not found: %s", path.c_str());
        lidarWarned = true;
        return;
    }
    odometry::InputSample::Lidar scan;
    scan.time = sample.time;
    scan.model = util::lidarModelFromName(lidar.at("model").get<std::string>());
    readLidarPoints(file, settings.lidarTimeOffset, scan);
    sample.lidar = std::move(scan);
}

void JsonlLineParser::parseExternalPose(const std::string &name, const Json &object, odometry::InputSample &sample) {
    if (name == "externalPose" && ignoreExternalPoseLines) return;
    if (name != settings.externalPoseName) return;
    if (object.contains("latitude")) {
        sample.wgsPose = parseGnssFix(object, sample.time);
        return;
    }
    odometry::InputSample::ExternalPose external;
    external.orientationVariance = object.contains("orientationVariance") ? object["orientationVariance"].get<double>()
                                                                          : 1.0;
    if (object.contains("positionCovariance")) external.positionCovariance = matrix3(object["positionCovariance"]);
    if (parsePoseObject("externalPose", sample.time, object, external.pose)) sample.externalPose = external;
}

void JsonlLineParser::parseVps(const Json &vps, odometry::InputSample &sample) {
    sample.vpsCameraIndex = vps.contains("cameraInd") ? vps["cameraInd"].get<std::int32_t>()
                                                      : std::int32_t(settings.vpsCameraIndex);
    const Json &rays = vps.at("rays");
    const bool hasPoints = vps.contains("points");
    const bool hasLatLonAlt = vps.contains("latLonAlt");
    if (hasPoints && hasLatLonAlt) {
        util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is skipped");
    } else if (hasPoints || hasLatLonAlt) {
        const Json &points = vps[hasPoints ? "points" : "latLonAlt"];
        const std::size_t count = std::min(rays.size(), points.size());
        const Json *variances = vps.contains("variances") ? &vps["variances"] : nullptr;
        std::vector<orvanta::CameraRayTo3DMatch> local;
        std::vector<orvanta::CameraRayToWgsMatch> wgs;
        for (std::size_t i = 0; i < count; ++i) {
            const auto ray = vector3(rays[i]);
            const auto point = vector3(points[i]);
            const orvanta::Vector3d rayVector{ray[0], ray[1], ray[2]};
            if (hasPoints) {
                local.push_back({rayVector, {point[0], point[1], point[2]}});
            } else {
                wgs.push_back({rayVector, {point[0], point[1], point[2]}});
            }
            sample.vpsVariances.push_back(variances ? element(*variances, i).get<double>() : -1.0);
        }
        if (hasPoints) {
            sample.vpsPoints = std::move(local);
        } else {
            sample.vpsWgsPoints = std::move(wgs);
        }
    }
    if (vps.contains("pose") && settings.vpsUsesPose) {
        ignoreExternalPoseLines = true;
        const Json &pose = vps["pose"];
        odometry::InputSample::ExternalPose external;
        external.orientationVariance = pose.contains("orientationVariance") ? pose["orientationVariance"].get<double>()
                                                                            : 1.0;
        if (pose.contains("positionCovariance")) external.positionCovariance = matrix3(pose["positionCovariance"]);
        if (parsePoseObject("pose", sample.time, pose, external.pose)) sample.externalPose = external;
    }
}

} // namespace replay
