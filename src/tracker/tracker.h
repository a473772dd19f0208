#ifndef ORVANTA_TRACKER_TRACKER_H
#define ORVANTA_TRACKER_TRACKER_H

// The visual tracker: turns each frame set into the list of feature tracks.

#include "tracker/optical_flow_predictor.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace tracker {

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

    virtual ~Tracker();
};

} // namespace tracker

#endif
