#include "orvanta/calibration/jsonl_reader.h"

#include "util/base/error.h"
#include "util/io/json_matrix.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <stdexcept>

namespace orvanta {
namespace calibration {
namespace {

using nlohmann::json;

bool hasValue(const json &object, const char *key) { return object.contains(key) && !object.at(key).is_null(); }

std::vector<JsonlReader::FrameParameters> readFrameSet(const json &line) {
    const double time = line.at("time").get<double>();
    // Ordered by camera index; the first entry of an index wins.
    std::map<int, JsonlReader::FrameParameters> byCamera;
    for (const json &entry : line.at("frames")) {
        JsonlReader::FrameParameters frame;
        frame.time = time;
        if (hasValue(entry, "cameraParameters")) {
            const json &camera = entry.at("cameraParameters");
            if (hasValue(camera, "focalLengthX")) frame.focalLengthX = camera.at("focalLengthX").get<double>();
            if (hasValue(camera, "focalLengthY")) frame.focalLengthY = camera.at("focalLengthY").get<double>();
            if (hasValue(camera, "principalPointX")) frame.principalPointX = camera.at("principalPointX").get<double>();
            if (hasValue(camera, "principalPointY")) frame.principalPointY = camera.at("principalPointY").get<double>();
            if ((frame.focalLengthX <= 0.0 || frame.focalLengthY <= 0.0) && hasValue(camera, "focalLength")) {
                frame.focalLengthX = frame.focalLengthY = camera.at("focalLength").get<double>();
            }
        }
        frame.cameraInd = entry.at("cameraInd").get<int>();
        if (line.contains("number")) frame.number = line.at("number").get<int>();
        if (hasValue(entry, "missingBitmap")) frame.hasBitmap = !entry.at("missingBitmap").get<bool>();
        byCamera.emplace(frame.cameraInd, frame);
    }
    std::vector<JsonlReader::FrameParameters> frames;
    for (int index = 0; index < static_cast<int>(byCamera.size()); ++index) {
        auto found = byCamera.find(index);
        if (found == byCamera.end()) throw std::out_of_range("invalid map<K, T> key");
        frames.push_back(found->second);
    }
    return frames;
}

JsonlReader::Pose readPose(double time, const json &pose) {
    const json &position = pose.at("position");
    const json &orientation = pose.at("orientation");
    JsonlReader::Pose result;
    result.time = time;
    result.orientationW = orientation.at("w").get<double>();
    result.orientationX = orientation.at("x").get<double>();
    result.orientationY = orientation.at("y").get<double>();
    result.orientationZ = orientation.at("z").get<double>();
    result.positionX = position.at("x").get<double>();
    result.positionY = position.at("y").get<double>();
    result.positionZ = position.at("z").get<double>();
    return result;
}

} // namespace

void JsonlReader::read(const std::string &path, const std::string &poseName) const {
    std::ifstream file(path);
    if (!file.is_open()) util::throwReportedError("data.jsonl file not found");
    std::string text;
    while (std::getline(file, text)) {
        const json line = json::parse(text);
        if (!line.is_object() || !line.contains("time")) continue;

        if (line.contains("sensor") && line.at("sensor").contains("type")) {
            const json &sensor = line.at("sensor");
            const double time = line.at("time").get<double>();
            const std::string type = sensor.at("type").get<std::string>();
            const SampleCallback *callback = nullptr;
            if (type == "gyroscope") callback = &onGyroscope;
            if (type == "accelerometer") callback = &onAccelerometer;
            if (callback) {
                const Eigen::Vector3d values = util::vector3FromJson(sensor.at("values"));
                if (*callback) (*callback)(time, values.x(), values.y(), values.z());
            }
        } else if (line.contains("frames")) {
            if (!onFrames) continue;
            std::vector<FrameParameters> frames = readFrameSet(line);
            if (!frames.empty()) onFrames(std::move(frames));
        }

        if (!onPose) continue;
        for (const char *key : {"groundTruth", "pose"}) {
            if (!line.contains(key)) continue;
            const json &pose = line.at(key);
            if (std::string(key) == "pose" && !poseName.empty()) {
                if (!pose.is_object() || !pose.contains("name") || pose.at("name") != json(poseName)) continue;
            }
            if (!pose.is_object() || !pose.contains("position") || !pose.contains("orientation")) continue;
            onPose(readPose(line.at("time").get<double>(), pose));
        }
    }
}

} // namespace calibration
} // namespace orvanta
