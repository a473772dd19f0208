#ifndef ORVANTA_TRACKER_TRACKING_RGBD_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_RGBD_TRACKER_H

// Sub-tracker for an image frame with a depth frame: optical flow in the
// image, and as second view the same point in the depth frame, found by
// reading the depth, moving the 3-D point into the depth camera and
// projecting it there.

#include "tracker/tracking/sub_tracker.h"

#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

class TrackerRgbd : public SubTracker {
public:
    // `aligned`: the frame sets carry an aligned depth pair (else an
    // unaligned one). Keeps its own copy of the parameters.
    static std::unique_ptr<TrackerRgbd> build(const odometry::Parameters &parameters, bool aligned);
    ~TrackerRgbd() override;
};

} // namespace tracker

#endif
