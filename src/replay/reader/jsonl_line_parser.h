#ifndef ORVANTA_REPLAY_READER_JSONL_LINE_PARSER_H
#define ORVANTA_REPLAY_READER_JSONL_LINE_PARSER_H

// Turns one line of a recording's data file into an input sample. Holds the
// little state that outlives a line: whether external pose lines are now
// ignored, and whether the missing lidar file was already reported.

#include "replay/reader/input_sample.h"
#include "replay/reader/json_values.h"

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

    // Fills the (emptied) sample from the line. Unparsable lines, the header
    // line and lines without "time" leave it empty.
    void parse(const std::string &line, odometry::InputSample &sample);

private:
    void parseKind(const Json &value, const std::string &line, odometry::InputSample &sample);
    void parseLidar(const Json &lidar, odometry::InputSample &sample);
    void parseExternalPose(const std::string &name, const Json &object, odometry::InputSample &sample);
    void parseVps(const Json &vps, odometry::InputSample &sample);

    std::string folder;
    JsonlReaderSettings settings;
    bool readGlobalPoses;
    bool lidarWarned = false;
    bool ignoreExternalPoseLines = false;
};

// Line kinds that need no reader state.
void parseSensor(const Json &sensor, odometry::InputSample &sample);
void parseBarometer(const Json &barometer, odometry::InputSample &sample);
void parseFrames(const Json &line, odometry::InputSample &sample);
// A GNSS fix ("gps", "rtkgps", external poses holding "latitude").
orvanta::InputGlobalPose parseGnssFix(const Json &object, double time);
// A "pose" line whose object holds "latitude"; nothing for an unknown name.
void parseNamedWgsPose(const Json &pose, odometry::InputSample &sample);
void parseGlobalPose(const Json &globalPose, odometry::InputSample &sample);
// Position and orientation of a pose object; warns with the label and
// returns false when either is unusable.
bool parsePoseObject(const char *label, double time, const Json &object, orvanta::Pose &pose);

} // namespace replay

#endif
