#ifndef ORVANTA_TRACKER_LEGACY_TRACKER_H
#define ORVANTA_TRACKER_LEGACY_TRACKER_H

// Sub-tracker for one camera or a stereo pair of ordinary tracker images:
// follows the previous features into the first camera by optical flow, finds
// them in the second camera, checks those matches against their epipolar
// curves and combines the two views. The images own their pyramids and reach
// the image factory's detector and flow, so this owns no image machinery.

#include "tracker/tracker.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

class TrackerLegacy {
public:
    // `cameraCount`: VIO frames of the choosing frame set (1 or 2). The
    // parameters are read at every call and must outlive the sub-tracker.
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters &parameters);
    virtual ~TrackerLegacy();
    // `features` arrives as a copy of `previousFeatures` and leaves with both
    // views updated; ids and other fields are kept.
    virtual void track(const Tracker::Input &input, std::shared_ptr<FrameSet> previousFrameSet,
                       const std::vector<Feature> &previousFeatures, std::vector<Feature> &features,
                       odometry::FrameVisualization *visualization) = 0;
    // New corners of the first camera at least `minDistance` pixels from the
    // valid existing features, found in the second camera too; without ids.
    virtual void detect(const Tracker::Input &input, const std::vector<Feature> &existingFeatures,
                        std::vector<Feature> &newFeatures, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
};

} // namespace tracker

#endif
