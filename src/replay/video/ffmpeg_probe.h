#ifndef ORVANTA_REPLAY_VIDEO_FFMPEG_PROBE_H
#define ORVANTA_REPLAY_VIDEO_FFMPEG_PROBE_H

// What ffprobe tells of a video's first stream. Each query throws "`ffmpeg`
// must be installed." when ffprobe cannot be run.

#include <string>

namespace replay {

// Frames per second; 0 with a warning when unknown (also for "0/0").
double probeVideoFps(const std::string &path);
bool probeVideoResolution(const std::string &path, int &width, int &height);
bool probeVideoPixelFormat(const std::string &path, std::string &format);

// A path as ffmpeg and ffprobe must be given it so that they read it as a
// file: a relative path that could read as an option ("-x") or a protocol
// ("name:...") gets a leading "./".
std::string fileArgument(const std::string &path);

// The pixel format frames are read in from a source of the given format:
// "rgb32", "gray16le" and "gray" as they are, any other as "rgb24" when
// colour is asked, else "gray".
std::string outputPixelFormat(const std::string &source, bool color);

// The parsers of ffprobe's answers, apart for testing.
double parseFrameRate(const std::string &text);
bool parseResolution(const std::string &text, int &width, int &height);
bool parsePixelFormat(const std::string &text, std::string &format);

} // namespace replay

#endif
