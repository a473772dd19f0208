#ifndef ORVANTA_TRACKER_TRACKING_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_TRACKER_H

// The visual tracker: turns each frame set into the list of feature tracks.
// On the first frame set whose layout it knows it picks one sub-tracker
// (pre-tracked features, RGB-D, several cameras, or one camera / a stereo
// pair); that frame set only sets up the per-camera history. Every later one
// is tracked, filtered, checked by RANSAC, pruned, reported, and topped up
// with new detections that are reported from the next frame set on.

#include "tracker/records/optical_flow_predictor.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
} // namespace odometry

namespace tracker {

class FeaturePublisher;

class FrameSet;
struct OverlapRect;

class Tracker {
public:
    // What tracker control hands over for one frame set.
    struct Input {
        std::shared_ptr<FrameSet> frameSet;
        const std::vector<OverlapRect> *overlapRects = nullptr;
        const OpticalFlowPredictor *predictor = nullptr;
        // Previous-frame and predicted camera-to-world poses of the first VIO
        // camera; null unless tracker control was asked to provide them.
        const std::array<Eigen::Matrix4d, 2> *cameraPoses = nullptr;
    };

    // Takes its own copy of `parameters`.
    static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);

    // On a tracked frame set `output` is replaced by its tracks; on a frame
    // set that is ignored or only sets up the history it is not touched.
    virtual void track(const Input &input, std::vector<Feature> &output) = 0;
    // Takes effect at the start of the next tracked frame set.
    virtual void removeTrack(int id) = 0;
    // Not owned; null disconnects.
    virtual void connectDebugAPI(FeaturePublisher *publisher) = 0;
    virtual ~Tracker();
    // Back to the just-built state; track ids start again at 1. The random
    // engine runs on.
    virtual void reset() = 0;
};

} // namespace tracker

#endif
