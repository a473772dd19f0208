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
// of the file can hold before anything is allocated for it, references to
// records the file does not hold refuse the file, and a failed read leaves
// the map empty.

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

// Replaces the map's contents by the stream's. False when the input ends
// early or is inconsistent (a count the input cannot hold, a reference to a
// record it does not contain); throws "Orvanta error: ..." for the errors
// it names. After false or a throw the map is empty.
bool readMapBinary(Map &map, std::istream &stream, bool skipVersionCheck);

// "failed to open %s for reading", "failed to read map from %s".
void loadMap(Map &map, const std::string &path, bool skipVersionCheck);

// By the path's ending: ".csv", ".ply", ".pcd" a text point cloud (sparse
// map points when it ends in ".sparse." and three characters), "._" a ".pcd"
// cloud plus a ".bin" map file without point clouds, anything else the
// binary map file with point clouds.
void saveMap(const Map &map, const std::string &path);

} // namespace slam

#endif
