#ifndef ORVANTA_SLAM_MAPPING_MERGE_UNDO_H
#define ORVANTA_SLAM_MAPPING_MERGE_UNDO_H

// Takes back a merge of duplicate map points. A relocalisation merges its
// matches before it knows whether the key frame is placed; when it is not,
// the map must be left as if the attempt had never happened. Only the points
// the matches name are recorded: merging changes nothing else.

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace slam {

class Map;

class MergeUndo {
public:
    static std::unique_ptr<MergeUndo> build();
    virtual ~MergeUndo();

    // Records both points of every match as they stand, with their
    // descriptors, their observations and their places in each observing
    // key frame's list; replaces any earlier record.
    virtual void record(const Map &map, const std::vector<cv::DMatch> &matches) = 0;
    // Puts every recorded point back exactly as recorded (removing what was
    // added to it since) and restores the order of the touched key frames'
    // observation lists; then forgets the record. Without a record nothing
    // changes.
    virtual void restore(Map &map) = 0;
    // Forgets the record: the merge stays.
    virtual void forget() = 0;
};

} // namespace slam

#endif
