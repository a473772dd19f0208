/*
 * Turns one line of the data file into one sample. The text is parsed as JSON, the line's time is
 * stored, and the first known key then decides which reader fills the rest; several readers use
 * that time, so it has to come first. Errors in the values leave as exceptions for the caller to
 * handle, while text that is not JSON gives a warning and a false result. The parser keeps state
 * between lines: whether a missing lidar file was already reported, and whether poses from visual
 * positioning have replaced the external pose lines.
 */
#include "replay/reader/jsonl_line_parser.h"

#include "replay/reader/lidar_file_reader.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/io/file_util.h"
#include "util/sensors/lidar_model.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>
#include <vector>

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

// Hands the original text on instead of serialising the parsed value again. The first key of the
// table found in the line wins.
bool passThrough(const Field &value, const std::string &line, odometry::InputSample &sample) {
    for (const auto &[key, replacement] : PASS_THROUGH_KEYS) {
        if (!value.has(key)) continue;
        std::string text = line;
        if (replacement) {
            // Edits the raw text at the first occurrence of the key and leaves the quotes around
            // it alone: {"time":1,"outputPrevious":{}} becomes {"time":1,"output":{}}.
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

// False means only that the text is not JSON. The sample is not cleared here, so the caller has to
// pass an empty one.
bool JsonlLineParser::parse(const std::string &line, odometry::InputSample &sample) {
    Json value;
    try {
        value = Json::parse(line);
    } catch (const Json::exception &e) {
        // Also a number that overflows a double.
        util::warn("Failed to parse JSONL input: `%s`", line.c_str());
        util::warn("exception %s", e.what());
        return false;
    }
    // Lines that are not objects, that carry a "version" or that have no "time" are accepted but
    // leave the sample untouched.
    if (!value.is_object() || value.contains("version") || !value.contains("time")) return true;
    const Field root(value);
    sample.time = root["time"].number();
    parseKind(root, line, sample);
    return true;
}

// A line has one kind, and the order of the checks settles conflicts: with both "sensor" and
// "frames" present, just the sensor part is read.
void JsonlLineParser::parseKind(const Field &value, const std::string &line, odometry::InputSample &sample) {
    // With the switch off, such a line falls through to the checks below and, if none applies,
    // yields a sample with nothing but its time.
    if (readGlobalPoses && value.has("globalPose")) return parseGlobalPose(value["globalPose"], sample);
    if (value.has("sensor")) return parseSensor(value["sensor"], sample);
    if (value.has("barometer")) return parseBarometer(value["barometer"], sample);
    if (value.has("frames")) return parseFrames(value, sample);
    if (value.has("lidar")) return parseLidar(value["lidar"], sample);
    // Returning here leaves the sample with its time alone and keeps the line from reaching the
    // later checks.
    if (value.has("depth")) return;
    for (const char *key : {"gps", "rtkgps"}) {
        if (value.has(key)) {
            sample.wgsPose = parseGnssFix(value[key], sample.time);
            return;
        }
    }
    if (value.has("externalPose")) return parseExternalPose("externalPose", value["externalPose"], sample);
    if (value.has("pose")) {
        const Field pose = value["pose"];
        // A latitude marks a geographic pose, which takes its own route; other poses are selected
        // by their name.
        if (pose.has("latitude")) return parseNamedWgsPose(pose, sample);
        return parseExternalPose(pose["name"].text(), pose, sample);
    }
    if (value.has("trigger")) {
        const Field trigger = value["trigger"];
        if (trigger.has("tag")) sample.triggerTag = trigger["tag"].integer();
        return;
    }
    if (value.has("vps")) return parseVps(value["vps"], sample);
    if (value.has("externalVelocity")) {
        const Field velocity = value["externalVelocity"];
        odometry::InputSample::ExternalVelocity external;
        external.velocity = velocity["velocity"].xyz();
        if (velocity.has("velocityCovariance")) external.covariance = velocity["velocityCovariance"].matrix3();
        sample.externalVelocity = external;
        return;
    }
    if (value.has("worldMagneticField")) {
        sample.worldMagneticField = value["worldMagneticField"]["vector"].vector3();
        return;
    }
    // The result is not needed: a line of unknown kind simply leaves a sample that has a time and
    // no content.
    passThrough(value, line, sample);
}

// A scan file that cannot be opened is tolerated, with one warning per parser however many are
// absent, and the sample then has no lidar data. An unknown model name or unreadable points are
// reported as errors of the field concerned.
void JsonlLineParser::parseLidar(const Field &lidar, odometry::InputSample &sample) {
    const Field dataFile = lidar["dataFile"];
    const std::string path = util::joinPath(folder, dataFile.pathInsideFolder());
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (!lidarWarned) util::warn("Lidar data file(s) not found: %s", path.c_str());
        lidarWarned = true;
        return;
    }
    odometry::InputSample::Lidar scan;
    scan.time = sample.time;
    const Field model = lidar["model"];
    const std::string modelName = model.text();
    try {
        scan.model = util::lidarModelFromName(modelName);
    } catch (const std::runtime_error &) {
        model.fail("has an unknown value `" + modelName + "`");
    }
    try {
        readLidarPoints(file, settings.lidarTimeOffset, scan);
    } catch (const std::runtime_error &e) {
        std::string problem = util::withoutErrorPrefix(e.what());
        // The text becomes part of a longer message, so its closing full stop is removed.
        if (!problem.empty() && problem.back() == '.') problem.pop_back();
        dataFile.fail("holds bad data: " + problem);
    }
    // Stored only once all points have been read, so a failed read leaves no partial scan in the
    // sample.
    sample.lidar = std::move(scan);
}

// Takes a pose only if its name is the configured one; others are dropped silently. A pose with a
// latitude is stored as a GNSS fix instead of a local pose.
void JsonlLineParser::parseExternalPose(const std::string &name, const Field &object, odometry::InputSample &sample) {
    // Set once a visual-positioning entry has supplied a pose, so that two sources do not both
    // feed `externalPose`. Poses under another configured name still get through.
    if (name == "externalPose" && ignoreExternalPoseLines) return;
    if (name != settings.externalPoseName) return;
    if (object.has("latitude")) {
        sample.wgsPose = parseGnssFix(object, sample.time);
        return;
    }
    sample.externalPose = parseExternalPoseObject("externalPose", sample.time, object);
}

void JsonlLineParser::parseVps(const Field &vps, odometry::InputSample &sample) {
    sample.vpsCameraIndex = vps.has("cameraInd") ? vps["cameraInd"].integer() : std::int32_t(settings.vpsCameraIndex);
    const Field rays = vps["rays"];
    const std::size_t rayCount = rays.size();
    const bool hasPoints = vps.has("points");
    const bool hasLatLonAlt = vps.has("latLonAlt");
    if (hasPoints && hasLatLonAlt) {
        util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is skipped");
    } else if (hasPoints || hasLatLonAlt) {
        const Field points = vps[hasPoints ? "points" : "latLonAlt"];
        // Rays and points are paired by index and the surplus is dropped: 5 rays with 3 points
        // give 3 matches.
        const std::size_t count = std::min(rayCount, points.size());
        const bool hasVariances = vps.has("variances");
        std::vector<orvanta::CameraRayTo3DMatch> local;
        std::vector<orvanta::CameraRayToWgsMatch> wgs;
        for (std::size_t i = 0; i < count; ++i) {
            const auto ray = rays[i].vector3();
            const auto point = points[i].vector3();
            const orvanta::Vector3d rayVector{ray[0], ray[1], ray[2]};
            if (hasPoints) {
                local.push_back({rayVector, {point[0], point[1], point[2]}});
            } else {
                wgs.push_back({rayVector, {point[0], point[1], point[2]}});
            }
            // Adds an entry for every match, -1 when the line has no variances, so that index i
            // means the same match in both lists.
            sample.vpsVariances.push_back(hasVariances ? vps["variances"][i].number() : -1.0);
        }
        if (hasPoints) {
            sample.vpsPoints = std::move(local);
        } else {
            sample.vpsWgsPoints = std::move(wgs);
        }
    }
    if (vps.has("pose") && settings.vpsUsesPose) {
        sample.externalPose = parseExternalPoseObject("pose", sample.time, vps["pose"]);
        // Set after the pose has been read, so an entry whose pose throws does not silence the
        // external pose lines.
        ignoreExternalPoseLines = true;
    }
}

} // namespace replay
