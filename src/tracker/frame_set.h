#ifndef ORVANTA_TRACKER_FRAME_SET_H
#define ORVANTA_TRACKER_FRAME_SET_H

// One synchronised set of camera frames, as far as the odometry's input
// stage reads and writes it.

#include "odometry/frame_visualization.h"

#include <array>
#include <cstdint>
#include <memory>

namespace tracker {

class Image;

class FrameSet {
public:
    // Seconds; lowered by the sample synchroniser's frame time offset when it
    // attaches the set to an IMU sample.
    double time = 0.0;
    // As received; never moved.
    double inputTime = 0.0;
    // The caller's frame number.
    std::int32_t number = -1;
    // Running count of accepted sets, written by the sample synchroniser.
    std::int32_t sequenceIndex = 0;
    // Present only when a visualiser asked for one.
    std::unique_ptr<odometry::FrameVisualization> visualization;
    // Primary and secondary (second stereo camera, may be null) images.
    std::array<std::shared_ptr<Image>, 2> images;
};

} // namespace tracker

#endif
