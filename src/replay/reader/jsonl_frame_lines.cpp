// Sensor, barometer and frames lines.

#include "recorder/color_format.h"
#include "replay/reader/jsonl_line_parser.h"
#include "util/base/error.h"

#include <utility>

namespace replay {
namespace {

// Cameras 0..MAX_CAMERA_INDEX may appear in one frames line.
constexpr int MAX_CAMERA_INDEX = 4;

using Frame = odometry::InputSample::Frame;

void readCameraParameters(const Json &parameters, Frame &frame) {
    const std::pair<const char *, double *> fields[] = {
        {"focalLengthX", &frame.focalLengthX},
        {"focalLengthY", &frame.focalLengthY},
        {"principalPointX", &frame.principalPointX},
        {"principalPointY", &frame.principalPointY},
    };
    for (const auto &[key, member] : fields) {
        if (hasValue(parameters, key)) *member = parameters[key].get<double>();
    }
    if ((frame.focalLengthX <= 0 || frame.focalLengthY <= 0) && hasValue(parameters, "focalLength")) {
        frame.focalLengthX = frame.focalLengthY = parameters["focalLength"].get<double>();
    }
}

void readDepth(const Json &entry, Frame &frame) {
    if (entry.contains("hasDepth") && !entry["hasDepth"].get<bool>()) return;
    if (!entry.contains("depthScale")) return;
    const double scale = entry["depthScale"].get<double>();
    if (!(scale > 0)) return;
    frame.depthScale = scale;
    frame.hasDepth = true;
    if (entry.contains("aligned")) frame.depthNotAligned = !entry["aligned"].get<bool>();
}

// One element of "frames"; returns its camera index.
int readFrame(const Json &entry, double lineTime, Frame &frame) {
    frame.time = lineTime;
    if (hasValue(entry, "time")) frame.time = entry["time"].get<double>();
    if (hasValue(entry, "cameraParameters")) readCameraParameters(entry["cameraParameters"], frame);
    const int camera = entry.at("cameraInd").get<int>();
    // Negative indices are as wrong as too large ones.
    if (camera < 0 || camera > MAX_CAMERA_INDEX) util::throwInternalError(551);
    if (entry.contains("features")) {
        for (const Json &feature : entry["features"]) {
            const Json &point = feature.at("point");
            frame.features.push_back(
                {feature.at("id").get<std::int32_t>(), element(point, 0).get<float>(), element(point, 1).get<float>()});
        }
    }
    if (entry.contains("colorFormat")) {
        frame.colorFormat = recorder::colorFormatFromName(entry["colorFormat"].get<std::string>());
    }
    if (entry.contains("missingBitmap")) frame.missingBitmap = entry["missingBitmap"].get<bool>();
    readDepth(entry, frame);
    if (entry.contains("width")) frame.width = entry["width"].get<std::int32_t>();
    if (entry.contains("height")) frame.height = entry["height"].get<std::int32_t>();
    frame.depthWidth = entry.contains("depthWidth") ? entry["depthWidth"].get<std::int32_t>() : frame.width;
    frame.depthHeight = entry.contains("depthHeight") ? entry["depthHeight"].get<std::int32_t>() : frame.height;
    if (entry.contains("exposureTimeSeconds")) frame.exposureTimeSeconds = entry["exposureTimeSeconds"].get<float>();
    if (entry.contains("gain")) frame.gain = entry["gain"].get<float>();
    if (entry.contains("descriptorPath")) {
        frame.descriptorPath = entry["descriptorPath"].get<std::string>();
        checkInsideFolder(frame.descriptorPath, "a frame's descriptorPath");
    }
    return camera;
}

} // namespace

void parseSensor(const Json &sensor, odometry::InputSample &sample) {
    const std::string type = sensor.at("type").get<std::string>();
    static const Json none;
    const Json &values = sensor.contains("values") ? sensor["values"] : none;
    if (type == "accelerometer") {
        sample.accelerometer = vector3(values);
    } else if (type == "gyroscope") {
        sample.gyroscope = vector3(values);
    } else if (type == "magnetometer") {
        sample.magnetometer = vector3(values);
    } else if (type == "altitude") {
        sample.altitude = element(values, 0).get<float>();
    } else if (type == "heading") {
        sample.heading = element(values, 0).get<float>();
    } else if (type == "speed") {
        odometry::InputSample::Speed speed;
        speed.speed = element(values, 0).get<float>();
        if (sensor.contains("variance")) speed.variance = sensor["variance"].get<float>();
        sample.speed = speed;
    }
}

void parseBarometer(const Json &barometer, odometry::InputSample &sample) {
    odometry::InputSample::Barometer reading;
    reading.pressureHectopascals = barometer.at("pressureHectopascals").get<double>();
    if (barometer.contains("temperatureKelvins")) {
        reading.temperatureKelvins = barometer["temperatureKelvins"].get<double>();
    }
    sample.barometer = reading;
}

void parseFrames(const Json &line, odometry::InputSample &sample) {
    if (line.contains("shouldSkip") && line["shouldSkip"].get<bool>()) sample.shouldSkip = true;
    sample.frames.emplace();
    std::vector<Frame> &frames = *sample.frames;
    if (!line.contains("number")) util::throwError("`frames` line does not contain field `number`.");
    sample.frameNumber = line["number"].get<std::int32_t>();
    for (const Json &entry : line["frames"]) {
        Frame frame;
        const int camera = readFrame(entry, sample.time, frame);
        while (frames.size() < std::size_t(camera) + 1) {
            frames.emplace_back();
            frames.back().time = sample.time;
        }
        frames[std::size_t(camera)] = std::move(frame);
    }
}

} // namespace replay
