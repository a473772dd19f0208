#ifndef ORVANTA_SLAM_PIPELINE_MAP_RECORDER_H
#define ORVANTA_SLAM_PIPELINE_MAP_RECORDER_H

// Keeps the record of the published SLAM map: one record per key frame the
// pipeline publishes, re-made when the map moves the key frame, dropped when
// the map loses it. After every step the pipeline takes the map as published
// and hands it to dense reconstruction and to the mapper. Used from the
// thread that runs the SLAM steps only.

#include "reconstruction/records/map_record.h"

#include <memory>

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

class MapRecorder {
public:
    virtual ~MapRecorder() = default;
    // The record of a kept key frame made from this frame set; the first
    // camera model seen is kept for all records.
    virtual std::shared_ptr<const reconstruction::KeyFrameRecord> makeRecord(const KeyFrame &keyFrame,
                                                                             const tracker::FrameSet &frameSet) = 0;
    // Keeps a record once the key frame is published (the frame set's colour
    // image goes with the next published map only). A key frame published
    // again keeps, for the comparison with the map, the pose of its first
    // publication.
    virtual void keep(std::shared_ptr<const reconstruction::KeyFrameRecord> record,
                      const tracker::FrameSet &frameSet) = 0;
    // Brings the records in line with the map (the map is read during the
    // call only) and returns the map as published now.
    virtual std::shared_ptr<const reconstruction::MapRecord> publish(const Map &map, bool finalMap) = 0;

    // An empty record: nothing published yet.
    static std::unique_ptr<MapRecorder> create();
};

} // namespace slam

#endif
