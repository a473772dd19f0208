#ifndef ORVANTA_SLAM_MAP_MAP_EXPORT_H
#define ORVANTA_SLAM_MAP_MAP_EXPORT_H

// Text exports of a map for other tools: its point clouds (dense: the key
// frames' clouds in world coordinates; sparse: the map points) as CSV, ASCII
// PCD 0.7 or ASCII PLY, and its key-frame trajectory as one JSON object per
// line. Numbers are written in the "C" locale whatever the process's global
// locale.

#include <Eigen/Core>

#include <ostream>
#include <string>

namespace slam {

class Map;

enum PointCloudTextFormat { POINT_CLOUD_PCD = 0, POINT_CLOUD_CSV = 1, POINT_CLOUD_PLY = 2 };

// The dense form falls back to the sparse one when no key frame has a
// non-empty cloud. Each returns false when the stream failed.
bool writePointCloudCsv(const Map &map, bool sparse, std::ostream &stream);
bool writePointCloudPcd(const Map &map, bool sparse, std::ostream &stream);
bool writePointCloudPly(const Map &map, bool sparse, std::ostream &stream);

// Writes one of the formats above, whole or not at all: "Unkown text
// format!", "failed to write point cloud to <path>: <cause>".
void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse);

// Per key frame, ascending: time, id, the pose mapPose * camera *
// output^-1 and, when it has any, its loop closures' other ids with a
// red-to-green score colour. Reports a file it cannot write with an
// "Orvanta WARN: " line and never throws (it runs while a pipeline shuts
// down).
void writeMapJson(const Map &map, const Eigen::Matrix4d &outputTransform, const Eigen::Matrix4d &cameraTransform,
                  const std::string &path);

} // namespace slam

#endif
