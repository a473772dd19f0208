#ifndef ORVANTA_REPLAY_READER_JSONL_LINE_PARSER_H
#define ORVANTA_REPLAY_READER_JSONL_LINE_PARSER_H

// Turns one line of a recording's data file into an input sample. Holds the
// little state that outlives a line: whether external pose lines are now
// ignored, and whether the missing lidar file was already reported.

#include "replay/reader/input_sample.h"
#include "replay/reader/line_field.h"

#include <optional>
#include <string>

namespace replay {

// What the parser reads of the parameter record.
struct JsonlReaderSettings {
    std::string externalPoseName = "externalPose";
    double lidarTimeOffset = 0;
    int vpsCameraIndex = 0;
    // Both switches that let a visual-positioning entry carry a pose.
    bool vpsUsesPose = false;
};

class JsonlLineParser {
public:
    JsonlLineParser(const std::string &folder, const JsonlReaderSettings &settings, bool readGlobalPoses);

    // Fills the (emptied) sample from the line; false when the line is not
    // JSON (warned). The header line and lines without "time" leave the
    // sample empty. A line of a known kind that cannot be used throws
    // LineError (or, from the lidar reader, a runtime error).
    bool parse(const std::string &line, odometry::InputSample &sample);

private:
    void parseKind(const Field &value, const std::string &line, odometry::InputSample &sample);
    void parseLidar(const Field &lidar, odometry::InputSample &sample);
    void parseExternalPose(const std::string &name, const Field &object, odometry::InputSample &sample);
    void parseVps(const Field &vps, odometry::InputSample &sample);

    std::string folder;
    JsonlReaderSettings settings;
    bool readGlobalPoses;
    bool lidarWarned = false;
    bool ignoreExternalPoseLines = false;
};

// Line kinds that need no reader state.
void parseSensor(const Field &sensor, odometry::InputSample &sample);
void parseBarometer(const Field &barometer, odometry::InputSample &sample);
void parseFrames(const Field &line, odometry::InputSample &sample);
// A GNSS fix ("gps", "rtkgps", external poses holding "latitude").
orvanta::InputGlobalPose parseGnssFix(const Field &object, double time);
// A "pose" line whose object holds "latitude"; nothing for an unknown name.
void parseNamedWgsPose(const Field &pose, odometry::InputSample &sample);
void parseGlobalPose(const Field &globalPose, odometry::InputSample &sample);
// Position and orientation of a pose object; warns with the label and
// returns false when either is missing. Values of another kind throw.
bool parsePoseObject(const char *label, double time, const Field &object, orvanta::Pose &pose);
// The covariance and orientation variance of an external pose, then its pose.
std::optional<odometry::InputSample::ExternalPose> parseExternalPoseObject(const char *label, double time,
                                                                           const Field &object);

} // namespace replay

#endif
