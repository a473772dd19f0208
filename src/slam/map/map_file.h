#ifndef ORVANTA_SLAM_MAP_MAP_FILE_H
#define ORVANTA_SLAM_MAP_MAP_FILE_H

// The binary map file: a little-endian dump of the map's points (with their
// descriptors), cameras and key frames (poses, links, observations, loop
// closures, point clouds, priors), led by the SDK version text. Not stored:
// the pending key frame, velocity-and-bias blocks, landmarks, loop-closure
// scores (read back as 1), link kinds (read back as relative-pose links) and
// the fourth key-point field (read back as 0). Reading adds 1000000 to camera
// ids below 1000000.
//
// A map file is outside input: every count is checked against what the rest
// of the file can hold before anything is allocated for it, and the reader
// takes only what the rest of SLAM can work with and what the writer writes
// back readably: ids from 1 below the largest int, key frames in ascending
// id after their previous one, finite values and rotations that are
// rotations, camera models of a known kind with their parameter count,
// descriptors of whole 8-byte words, references only to records the file
// holds. Anything else is refused with what is wrong, and a failed read
// leaves the map empty.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace slam {

class Map;

// The version text written to and required of a map file.
extern const char *const MAP_FILE_VERSION;
// Reading adds this to camera ids below it, so that the cameras of a loaded
// map do not meet the live cameras' small ids.
constexpr int MAP_FILE_CAMERA_ID_SHIFT = 1000000;

// Without point clouds the three cloud counts of every key frame are 0.
// False when the stream failed. Prints a warning for camera ids that the
// reader's shift is likely to collide with (500000 to 999999).
bool writeMapBinary(const Map &map, std::ostream &stream, bool withPointClouds);

// What a reader asks of a map file beyond its own consistency.
struct MapFileRequirements {
    bool skipVersionCheck = false;
    // The session's descriptor size in bytes: a map with descriptors of
    // another size cannot be matched against. 0 takes any size.
    std::uint64_t descriptorSize = 0;
    // A session relocalises against a loaded map: it must hold key frames
    // and map points both or neither.
    bool forSession = false;
};

// Replaces the map's contents by the stream's. False when the input ends
// before the map it describes (or a count claims more than the input
// holds); throws "Orvanta error: <what is wrong>" for a file it refuses.
// After false or a throw the map is empty.
bool readMapBinary(Map &map, std::istream &stream, bool skipVersionCheck);
bool readMapBinary(Map &map, std::istream &stream, const MapFileRequirements &requirements);

// Every failure reads "failed to read map from <path>: <what is wrong>".
void loadMap(Map &map, const std::string &path, bool skipVersionCheck);
void loadMap(Map &map, const std::string &path, const MapFileRequirements &requirements);

// By the path's ending: ".csv", ".ply", ".pcd" a text point cloud (sparse
// map points when it ends in ".sparse." and three characters), "._" a ".pcd"
// cloud plus a ".bin" map file without point clouds, anything else the
// binary map file with point clouds. Each file is written whole or not at
// all (an existing file of that name stays as it was when writing fails);
// failures name the path and the cause.
void saveMap(const Map &map, const std::string &path);

// Refuses a save path whose folder does not exist, so that a session can
// refuse it before its run rather than fail to save after it. An empty
// path (no save) passes.
void checkMapSaveFolder(const std::string &path);

} // namespace slam

#endif
