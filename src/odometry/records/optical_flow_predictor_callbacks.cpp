/*
 * Defines the interface's destructor out of line and the factory for the predictor that never
 * predicts.
 */
#include "odometry/records/optical_flow_predictor_callbacks.h"

namespace odometry {

OpticalFlowPredictorCallbacks::~OpticalFlowPredictorCallbacks() = default;

std::unique_ptr<DisabledOpticalFlowPredictor> DisabledOpticalFlowPredictor::build() {
    return std::make_unique<DisabledOpticalFlowPredictor>();
}

} // namespace odometry
