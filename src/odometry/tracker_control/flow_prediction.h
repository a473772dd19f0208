#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_FLOW_PREDICTION_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_FLOW_PREDICTION_H

// The optical-flow predictor that tracker control hands to the trackers: it
// moves image points from frame A to frame B through the estimator's camera
// poses and known track positions, or, without poses, through the fixed
// camera extrinsics of one frame set; or, when so set, by the gyroscope's
// rotation between the frames and the extrinsics alone.

#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "odometry/tracker_control/tracker_control.h"
#include "tracker/records/optical_flow_predictor.h"

namespace odometry {

struct FlowPredictionSettings {
    // Metres along the unit ray where a point of unknown position is placed.
    double depth = 3.0;
    // Tracks may be triangulated for their position only without stereo.
    bool allowTriangulation = false;
    double minTrackPointDistance = 0.25;
    // Points are moved by the input's gyroscope rotation (at infinite depth)
    // and the fixed extrinsics only, never by the estimator's poses or track
    // positions, so that the prediction does not change with its settings.
    bool fromGyroscope = false;
};

// The predictor refers to all three arguments, which must outlive it.
tracker::OpticalFlowPredictor makeFlowPredictor(const TrackerControl::Input &input,
                                                const FlowPredictionSettings &settings,
                                                const OpticalFlowPredictorCallbacks &callbacks);

// The same three, gathered by a caller that keeps them for every frame: the
// predictor refers to the context, which must outlive it, and is made
// without a heap allocation.
struct FlowPredictionContext {
    const TrackerControl::Input *input = nullptr;
    const FlowPredictionSettings *settings = nullptr;
    const OpticalFlowPredictorCallbacks *callbacks = nullptr;
};
tracker::OpticalFlowPredictor makeFlowPredictor(const FlowPredictionContext &context);

} // namespace odometry

#endif
