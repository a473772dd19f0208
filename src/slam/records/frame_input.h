#ifndef ORVANTA_SLAM_RECORDS_FRAME_INPUT_H
#define ORVANTA_SLAM_RECORDS_FRAME_INPUT_H

// What the odometry hands SLAM of one frame set: the frames with their
// tracked features and descriptors, the frame number, the stationary flag,
// an optional point cloud and an optional external pose. Part of every SLAM
// input, and the frame step's input of the sliding-window back end.

#include "slam/records/pose_sample.h"
#include "tracker/descriptors/descriptor_store.h"
#include "tracker/records/feature.h"
#include "util/sensors/point_cloud.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {

struct FrameInput {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // Each feature's depth is the distance from its camera to the
    // track's world position, -1 when the track has none.
    std::vector<tracker::Feature> tracks;
    DescriptorStore descriptors;
    // Per track and view, the index of its key point in `descriptors`.
    std::vector<std::array<std::int64_t, 2>> descriptorSlots;
    int frameNumber = -1;
    bool stationary = false;
    util::PointCloud pointCloud;
    std::optional<PoseSample> externalPoseSample;
};

} // namespace slam

#endif
