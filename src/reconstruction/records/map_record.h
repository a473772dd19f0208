#ifndef ORVANTA_RECONSTRUCTION_RECORDS_MAP_RECORD_H
#define ORVANTA_RECONSTRUCTION_RECORDS_MAP_RECORD_H

// The SLAM map as it is published after a step, in the engine's own types:
// the published key frames with the pose their frames were placed at, their
// point clouds and the first camera's model. The SLAM pipeline fills it;
// dense reconstruction builds from it, and the mapper builds the session's
// mapping output from the same record. Records are never changed once made,
// so a map record may be kept and read on any thread.

#include "util/math/se3.h"

#include <cstdint>
#include <map>
#include <memory>

namespace tracker {
class Camera;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util

namespace reconstruction {

// One published key frame. The SLAM pipeline makes one when it keeps a key
// frame, and a new one (a copy with the new pose) whenever the map moves it,
// so that a reader can tell a moved key frame by the record's address.
struct KeyFrameRecord {
    // The SLAM key frame's id, unique within the session's map.
    std::int64_t id = 0;
    // First camera to map (metres): the pose the key frame's published frames
    // were placed at.
    util::SE3d pose;
    // The key frame's frame set has a first-camera image, and a colour
    // image (the first camera's).
    bool hasPrimaryFrame = false;
    bool hasColourFrame = false;
    // The first camera's model as first published (the colour frame's too);
    // null when none was known.
    std::shared_ptr<const tracker::Camera> camera;
    // In the first camera's coordinates (metres); null when the key frame
    // has none. Shared with the SLAM key frame.
    std::shared_ptr<const util::PointCloud> pointCloud;
};

// The map after one SLAM step, or at the end of the session.
struct MapRecord {
    // Every published key frame the map still has, by id (ascending). A key
    // frame the map has not moved since the previous record keeps its
    // record object.
    std::map<std::int64_t, std::shared_ptr<const KeyFrameRecord>> keyFrames;
    // The colour images of the key frames first published in this record
    // (shared with their frame sets); later records do not hold them.
    std::map<std::int64_t, std::shared_ptr<const util::Bitmap>> newColourImages;
    // Only in the record made when the session ends.
    bool finalMap = false;
};

} // namespace reconstruction

#endif
