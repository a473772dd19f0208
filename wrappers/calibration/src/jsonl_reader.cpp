/*
 * Reads a stream with one JSON object per line and hands its sensor samples, camera frames and
 * poses to the callbacks set on JsonlReader. For each line, LineReader fills a LineContent, and
 * the callbacks run only after that has succeeded, in the order sample, frames, poses. Errors take
 * two paths: FieldOutOfRange drops the line with a warning and the read goes on, while LineFailure
 * or an exception of the JSON library ends the read with an error that names the line.
 */
#include "orvanta/calibration/jsonl_reader.h"

#include "util/base/error.h"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace orvanta {
namespace calibration {
namespace {

using nlohmann::json;

// A delivered number that does not fit its type: the line is skipped.
struct FieldOutOfRange {
    // Points to a string literal, so it stays valid while the exception travels.
    const char *field;
};

// A line that cannot be read at all: the read ends.
struct LineFailure {
    std::string reason;
};

// A JSON null counts as absent, so optional fields keep their defaults.
bool hasValue(const json &object, const char *key) { return object.contains(key) && !object.at(key).is_null(); }

double checkedTime(double time) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(std::abs(time) <= JsonlReader::MAX_TIME_SECONDS)) throw FieldOutOfRange{"time"};
    return time;
}

// A number or a boolean, truncated toward zero, that must lie in
// [lowest, the largest 32-bit integer]. Anything else fails with the JSON
// library's type error.
std::int32_t integerField(const json &value, const char *field, std::int32_t lowest) {
    // get<double>() throws a type error for a boolean, so booleans are handled first.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    const double number = value.get<double>();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    // The bounds lie one outside the range because the cast truncates. With lowest 0, -0.5 passes
    // and becomes 0 while -1.0 is refused; 2147483647.9 passes and becomes 2147483647. The check
    // must come before the cast, which is undefined for values that do not fit. NaN is refused as
    // well.
    if (!(number > double(lowest) - 1.0 && number < highest + 1.0)) throw FieldOutOfRange{field};
    return static_cast<std::int32_t>(number);
}

// What one line holds for the callbacks, read completely before any of it is
// delivered, so that a skipped line delivers nothing.
struct LineContent {
    // Points at the reader's own callback; null when the line has no sample to deliver.
    const JsonlReader::SampleCallback *sample = nullptr;
    double sampleTime = 0.0;
    Eigen::Vector3d values = Eigen::Vector3d::Zero();
    std::vector<JsonlReader::FrameParameters> frames;
    std::vector<JsonlReader::Pose> poses;
};

// Turns one parsed line into a LineContent without calling any callback. It keeps references to
// the reader and the pose name, so both must outlive it.
class LineReader {
public:
    LineReader(const JsonlReader &reader, const std::string &poseName) : reader(reader), poseName(poseName) {}

    // False for a line that carries nothing for the reader.
    bool read(const json &line, LineContent &content) const {
        if (!line.is_object() || !line.contains("time")) return false;
        // A sensor entry with a type takes precedence: frames on the same line are then not read.
        if (line.contains("sensor") && line.at("sensor").contains("type")) {
            readSensor(line, content);
        } else if (line.contains("frames")) {
            // Without a frame callback the whole line is dropped, including poses on it.
            if (!reader.onFrames) return false;
            content.frames = readFrameSet(line);
        }
        // Poses can accompany a sensor or frame entry or stand alone on a line.
        if (reader.onPose) readPoses(line, content);
        return true;
    }

private:
    void readSensor(const json &line, LineContent &content) const {
        const json &sensor = line.at("sensor");
        const double time = line.at("time").get<double>();
        const std::string type = sensor.at("type").get<std::string>();
        // A pointer to the callback keeps two cases apart: null means a sensor type that is not
        // handled, while a pointer to an empty function means a known type that nobody listens to.
        const JsonlReader::SampleCallback *callback = nullptr;
        if (type == "gyroscope") callback = &reader.onGyroscope;
        if (type == "accelerometer") callback = &reader.onAccelerometer;
        if (!callback) return;
        const json &values = sensor.at("values");
        // Checked even when no callback is set, so a malformed gyroscope or accelerometer line
        // ends the read either way. Values beyond the third are ignored.
        if (!values.is_array() || values.size() < 3) throw LineFailure{"\"values\" needs three numbers"};
        content.values = Eigen::Vector3d(values[0].get<double>(), values[1].get<double>(), values[2].get<double>());
        if (!*callback) return;
        content.sample = callback;
        content.sampleTime = checkedTime(time);
    }

    static std::vector<JsonlReader::FrameParameters> readFrameSet(const json &line) {
        const double time = checkedTime(line.at("time").get<double>());
        // The line's number is optional and is given to each of its frames.
        std::optional<std::int32_t> number;
        if (line.contains("number"))
            number = integerField(line.at("number"), "number", std::numeric_limits<std::int32_t>::min());
        // Ordered by camera index; the first entry of an index wins.
        std::map<std::int32_t, JsonlReader::FrameParameters> byCamera;
        for (const json &entry : line.at("frames")) {
            JsonlReader::FrameParameters frame;
            frame.time = time;
            if (hasValue(entry, "cameraParameters")) readCameraParameters(entry.at("cameraParameters"), frame);
            frame.cameraInd = integerField(entry.at("cameraInd"), "cameraInd", 0);
            if (number) frame.number = *number;
            if (hasValue(entry, "missingBitmap")) frame.hasBitmap = !entry.at("missingBitmap").get<bool>();
            byCamera.emplace(frame.cameraInd, frame);
        }
        // The entries must name cameras 0, 1, ... without a gap: each one's
        // position in the list is its camera.
        std::vector<JsonlReader::FrameParameters> frames;
        // The map holds distinct indices, so looking up 0 to size - 1 finds any gap. Cameras 0 and
        // 2 make a size of 2, and the lookup of 1 fails; 0, 1 and a repeated 1 pass as two
        // cameras.
        for (std::int32_t index = 0; index < static_cast<std::int32_t>(byCamera.size()); ++index) {
            auto found = byCamera.find(index);
            if (found == byCamera.end()) {
                throw LineFailure{"\"frames\" has no entry for cameraInd " + std::to_string(index) +
                                  " (cameras must be listed without gaps)"};
            }
            frames.push_back(found->second);
        }
        return frames;
    }

    static void readCameraParameters(const json &camera, JsonlReader::FrameParameters &frame) {
        if (hasValue(camera, "focalLengthX")) frame.focalLengthX = camera.at("focalLengthX").get<double>();
        if (hasValue(camera, "focalLengthY")) frame.focalLengthY = camera.at("focalLengthY").get<double>();
        if (hasValue(camera, "principalPointX")) frame.principalPointX = camera.at("principalPointX").get<double>();
        if (hasValue(camera, "principalPointY")) frame.principalPointY = camera.at("principalPointY").get<double>();
        // The single focal length is used when either axis lacks a positive one, and it replaces
        // both: 500 for X, 0 for Y and a focalLength of 480 give 480 for each.
        if ((frame.focalLengthX <= 0.0 || frame.focalLengthY <= 0.0) && hasValue(camera, "focalLength")) {
            frame.focalLengthX = frame.focalLengthY = camera.at("focalLength").get<double>();
        }
    }

    // A line can yield two poses, the ground truth first. The pose name filters only the "pose"
    // entry.
    void readPoses(const json &line, LineContent &content) const {
        for (const char *key : {"groundTruth", "pose"}) {
            if (!line.contains(key)) continue;
            const json &pose = line.at(key);
            if (std::strcmp(key, "pose") == 0 && !poseName.empty()) {
                // Comparing as JSON values makes a name that is not a string a plain mismatch
                // instead of a type error.
                if (!pose.is_object() || !pose.contains("name") || pose.at("name") != json(poseName)) continue;
            }
            // An entry without a position or orientation is passed over silently. Once both are
            // there, a missing or non-numeric component makes readPose() throw, which ends the
            // read.
            if (!pose.is_object() || !pose.contains("position") || !pose.contains("orientation")) continue;
            content.poses.push_back(readPose(checkedTime(line.at("time").get<double>()), pose));
        }
    }

    static JsonlReader::Pose readPose(double time, const json &pose) {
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

    const JsonlReader &reader;
    const std::string &poseName;
};

[[noreturn]] void failLine(const std::string &name, std::size_t lineNumber, const std::string &reason) {
    throw std::runtime_error("Orvanta error: " + name + " line " + std::to_string(lineNumber) + ": " + reason);
}

} // namespace

void JsonlReader::read(const std::string &path, const std::string &poseName) const {
    // The path also serves as the name in warnings and errors.
    std::ifstream file(path);
    if (!file.is_open()) util::throwReportedError("data.jsonl file not found");
    read(file, path, poseName);
}

void JsonlReader::read(std::istream &stream, const std::string &name, const std::string &poseName) const {
    const LineReader lineReader(*this, poseName);
    std::size_t lineNumber = 0;
    std::string text;
    while (std::getline(stream, text)) {
        // Skipped lines count too, so messages give the line's place in the input, starting at 1.
        ++lineNumber;
        LineContent content;
        try {
            // A blank line is not valid JSON, so it ends the read like any other parse error.
            if (!lineReader.read(json::parse(text), content)) continue;
        } catch (const FieldOutOfRange &range) {
            util::warn("%s line %zu: %s out of range", name.c_str(), lineNumber, range.field);
            continue;
        } catch (const LineFailure &failure) {
            failLine(name, lineNumber, failure.reason);
        } catch (const json::exception &error) {
            failLine(name, lineNumber, error.what());
        }
        // Delivery stays outside the try block, so an exception from a callback is not reported as
        // a fault of the line.
        if (content.sample)
            (*content.sample)(content.sampleTime, content.values.x(), content.values.y(), content.values.z());
        // Receivers can rely on at least one frame. Frames and poses are filled only when their
        // callback is set, so the calls need no further check.
        if (!content.frames.empty()) onFrames(std::move(content.frames));
        for (const Pose &pose : content.poses) onPose(pose);
    }
}

} // namespace calibration
} // namespace orvanta
