#ifndef ORVANTA_TRACKER_TRACKING_OPTICAL_FLOW_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_OPTICAL_FLOW_TRACKER_H

// Sub-tracker for one camera or a stereo pair of ordinary tracker images:
// follows the previous features into the first camera by optical flow, finds
// them in the second camera, checks those matches against their epipolar
// curves and combines the two views. The images own their pyramids and reach
// the image factory's detector and flow, so this owns no image machinery.

#include "tracker/tracking/sub_tracker.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

// Detection finds new corners of the first camera and looks for them in the
// second camera too.
class TrackerLegacy : public SubTracker {
public:
    // `cameraCount`: VIO frames of the choosing frame set (1 or 2). Keeps its
    // own copy of the parameters.
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters &parameters);
    ~TrackerLegacy() override;
};

} // namespace tracker

#endif
