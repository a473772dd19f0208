#ifndef ORVANTA_TRACKER_TRACKING_MULTI_CAMERA_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_MULTI_CAMERA_TRACKER_H

// Sub-tracker for several independent cameras: every feature lives in its
// home camera (view 0) and is matched into one overlapping camera (view 1),
// by the overlap rectangles of the camera pairs. Owns its optical flow,
// pyramid factory, one detector per camera and the sub-pixel adjuster.

#include "tracker/tracking/tracker.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

class TrackerMulti {
public:
    // `frameSet` only sizes the detector list; `overlapRects` is not owned
    // and must outlive the sub-tracker; the parameters are copied.
    static std::unique_ptr<TrackerMulti> build(const FrameSet &frameSet, const std::vector<OverlapRect> *overlapRects,
                                               const odometry::Parameters &parameters);
    virtual ~TrackerMulti();
    // Per-camera lists, one entry per VIO frame. `features` is refilled;
    // indexMaps[c] (empty on entry) receives, per previous feature of camera
    // c, the position of its continuation in `features`.
    virtual void track(const Tracker::Input &input, const std::vector<std::shared_ptr<FrameSet>> &previousFrameSets,
                       const std::vector<std::vector<Feature>> &previousFeatures, std::vector<Feature> &features,
                       std::vector<std::vector<std::size_t>> &indexMaps,
                       odometry::FrameVisualization *visualization) = 0;
    virtual void detect(const Tracker::Input &input, const std::vector<std::vector<Feature>> &existingFeatures,
                        std::vector<Feature> &newFeatures, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
};

} // namespace tracker

#endif
