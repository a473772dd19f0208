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

// A key that is absent or null leaves its field at the default of -1, which the focal length check
// below relies on.
void readCameraParameters(const Field &parameters, Frame &frame) {
    const std::pair<const char *, double *> fields[] = {
        {"focalLengthX", &frame.focalLengthX},
        {"focalLengthY", &frame.focalLengthY},
        {"principalPointX", &frame.principalPointX},
        {"principalPointY", &frame.principalPointY},
    };
    for (const auto &[key, member] : fields) {
        if (parameters.hasValue(key)) *member = parameters[key].number();
    }
    // The single focal length steps in when either axis has no positive value, and then overwrites
    // both. With focalLengthX 500, no focalLengthY and focalLength 480, both axes end up as 480.
    if ((frame.focalLengthX <= 0 || frame.focalLengthY <= 0) && parameters.hasValue("focalLength")) {
        frame.focalLengthX = frame.focalLengthY = parameters["focalLength"].number();
    }
}

// Depth counts only with a positive "depthScale". "hasDepth": false rules it out even when a scale
// is given, and "hasDepth": true without a scale is not enough to turn it on.
void readDepth(const Field &entry, Frame &frame) {
    if (entry.has("hasDepth") && !entry["hasDepth"].boolean()) return;
    if (!entry.has("depthScale")) return;
    const double scale = entry["depthScale"].number();
    if (!(scale > 0)) return;
    frame.depthScale = scale;
    frame.hasDepth = true;
    // Without the key the depth image is taken as aligned.
    if (entry.has("aligned")) frame.depthNotAligned = !entry["aligned"].boolean();
}

// One element of "frames"; returns its camera index.
int readFrame(const Field &entry, double lineTime, Frame &frame) {
    // The time of the line is the fallback; an entry's own "time" replaces it, so cameras of one
    // line may differ in time.
    frame.time = lineTime;
    if (entry.hasValue("time")) frame.time = entry["time"].number();
    if (entry.hasValue("cameraParameters")) readCameraParameters(entry["cameraParameters"], frame);
    // Negative indices are as wrong as too large ones.
    const int camera = entry["cameraInd"].integer(0, MAX_CAMERA_INDEX);
    if (entry.has("features")) {
        const Field features = entry["features"];
        const std::size_t count = features.size();
        frame.features.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Field feature = features[i];
            const Field point = feature["point"];
            // The index 0 is cast because a bare literal 0 could also be taken as a null key
            // pointer; 1 has no such second reading.
            frame.features.push_back({feature["id"].integer(), point[std::size_t(0)].single(), point[1].single()});
        }
    }
    if (entry.has("colorFormat")) {
        const Field format = entry["colorFormat"];
        const std::string word = format.text();
        try {
            frame.colorFormat = recorder::colorFormatFromName(word);
        } catch (const std::runtime_error &) {
            // Reports the problem through the field, quoting the unknown word, in place of the
            // lookup's own error.
            format.fail("has an unknown value `" + word + "`");
        }
    }
    if (entry.has("missingBitmap")) frame.missingBitmap = entry["missingBitmap"].boolean();
    readDepth(entry, frame);
    if (entry.has("width")) frame.width = entry["width"].integer();
    if (entry.has("height")) frame.height = entry["height"].integer();
    // The depth size falls back to the colour size, so width and height must be read first. If
    // those are missing too, it stays -1.
    frame.depthWidth = entry.has("depthWidth") ? entry["depthWidth"].integer() : frame.width;
    frame.depthHeight = entry.has("depthHeight") ? entry["depthHeight"].integer() : frame.height;
    if (entry.has("exposureTimeSeconds")) frame.exposureTimeSeconds = entry["exposureTimeSeconds"].single();
    if (entry.has("gain")) frame.gain = entry["gain"].single();
    if (entry.has("descriptorPath")) frame.descriptorPath = entry["descriptorPath"].pathInsideFolder();
    return camera;
}

} // namespace

// Fills the one member that matches the type. An unknown type is no error: the sample then carries
// just its time.
void parseSensor(const Field &sensor, odometry::InputSample &sample) {
    const std::string type = sensor["type"].text();
    if (type == "accelerometer") {
        sample.accelerometer = sensor["values"].vector3();
    } else if (type == "gyroscope") {
        sample.gyroscope = sensor["values"].vector3();
    } else if (type == "magnetometer") {
        sample.magnetometer = sensor["values"].vector3();
    } else if (type == "altitude") {
        sample.altitude = sensor["values"][std::size_t(0)].single();
    } else if (type == "heading") {
        sample.heading = sensor["values"][std::size_t(0)].single();
    } else if (type == "speed") {
        odometry::InputSample::Speed speed;
        speed.speed = sensor["values"][std::size_t(0)].single();
        // Without the key the variance keeps its -1, which marks that none was given.
        if (sensor.has("variance")) speed.variance = sensor["variance"].single();
        sample.speed = speed;
    }
}

// The reading is built aside and stored last, so an exception on the way leaves the sample without
// a barometer value.
void parseBarometer(const Field &barometer, odometry::InputSample &sample) {
    odometry::InputSample::Barometer reading;
    reading.pressureHectopascals = barometer["pressureHectopascals"].number();
    if (barometer.has("temperatureKelvins")) reading.temperatureKelvins = barometer["temperatureKelvins"].number();
    sample.barometer = reading;
}

// Needs `sample.time` to be set already, because it is the default time of the entries and of the
// filler frames.
void parseFrames(const Field &line, odometry::InputSample &sample) {
    if (line.has("shouldSkip") && line["shouldSkip"].boolean()) sample.shouldSkip = true;
    // Engaged before any entry is read, so a line with an empty "frames" list still counts as a
    // frames line, with zero cameras.
    sample.frames.emplace();
    std::vector<Frame> &frames = *sample.frames;
    sample.frameNumber = line["number"].integer();
    const Field entries = line["frames"];
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        Frame frame;
        const int camera = readFrame(entries[i], sample.time, frame);
        // Entries may come in any order and may leave out cameras, while the list index has to
        // equal the camera index. If the first entry is for camera 2, the list grows to three
        // slots; 0 and 1 hold default frames with the line's time until an entry of their own
        // replaces them. When a camera appears twice, the later entry wins.
        while (frames.size() < std::size_t(camera) + 1) {
            frames.emplace_back();
            frames.back().time = sample.time;
        }
        frames[std::size_t(camera)] = std::move(frame);
    }
}

} // namespace replay
