#ifndef ORVANTA_TRACKER_FLOW_OPTICAL_FLOW_TASK_H
#define ORVANTA_TRACKER_FLOW_OPTICAL_FLOW_TASK_H

// One optical-flow job between two frames: ask the predictor where the points
// should be, optionally record the predictions, then track from there.

#include "parameters/parameters.h"
#include "tracker/records/feature.h"
#include "tracker/records/optical_flow_predictor.h"

#include <vector>

namespace odometry {
struct FrameVisualization;
struct ParametersTracker;
} // namespace odometry

namespace tracker {

class Frame;
class OpticalFlow;

struct OpticalFlowTask {
    // Which predictions a job records for visualisation.
    enum Mode : int {
        CROSS_CAMERA_DETECTING = 0, // records nothing
        TEMPORAL = 1, // one camera's previous frame to its current frame
        CROSS_CAMERA_TRACKING = 2,
    };

    const std::vector<Feature::Point> &pointsA;
    // Predicted start positions are written here, then the tracked positions.
    std::vector<Feature::Point> &outputPoints;
    const std::vector<int> &trackIds;
    std::vector<int> &statuses;
    const Frame *frameA;
    const Frame *frameB;
    int aIsPrevious;
    int bIsPrevious;
    OpticalFlow &opticalFlow;
    const OpticalFlowPredictor *predictor;
    // Referred to, not copied: a task lives for one call.
    const odometry::ParametersTracker &parameters;
    int mode;
    odometry::FrameVisualization *visualization;

    // Both frames must have their pyramids built.
    void run();
};

} // namespace tracker

#endif
