/*
 * Turns a list of points in one frame into tracked positions in another. With prediction on, the
 * predictor first fills the output list with start positions, which may be recorded, and the flow
 * step then overwrites the same list with its results. That shared list fixes the order: predict,
 * record, search.
 */
#include "tracker/flow/optical_flow_task.h"

#include "parameters/parameters.h"
#include "tracker/flow/prediction_fallback.h"
#include "tracker/frame/frame.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/records/optical_flow.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/timing/time_statistics.h"

#include <functional>

namespace tracker {
namespace {

// Entries are stored under the track id, so an id that occurs twice keeps its later point.
void recordPredictions(odometry::FrameVisualization &visualization, int cameraIndex,
                       const std::vector<Feature::Point> &points, const std::vector<int> &trackIds) {
    auto &predicted = util::at(visualization.predictedPoints, static_cast<std::size_t>(cameraIndex));
    for (std::size_t i = 0; i < points.size(); ++i) predicted[util::at(trackIds, i)] = points[i];
}

} // namespace

void OpticalFlowTask::run() {
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "optical flow");
    const bool predict = parameters.predictOpticalFlow;
    ORVANTA_ASSERT(frameA, 95);
    ORVANTA_ASSERT(frameB, 96);
    if (predict) {
        // A null pointer and an empty predictor end in the same exception, before the call.
        if (!predictor || !*predictor) throw std::bad_function_call();
        (*predictor)(pointsA, trackIds, frameA, frameB, aIsPrevious, bIsPrevious, outputPoints);
        // Start i belongs to point i, so the counts must agree.
        if (outputPoints.size() != pointsA.size())
            util::throwError("Optical-flow predictor gave %zu points for %zu.", outputPoints.size(), pointsA.size());
        if (visualization) {
            int view = static_cast<int>(parameters.debugPredictionView);
            // Cross-camera predictions lie in the second frame's image, hence frameB there.
            if (view == TEMPORAL && mode == TEMPORAL)
                recordPredictions(*visualization, frameA->cameraIndex(), outputPoints, trackIds);
            if (view == CROSS_CAMERA_TRACKING && mode == CROSS_CAMERA_TRACKING)
                recordPredictions(*visualization, frameB->cameraIndex(), outputPoints, trackIds);
        }
    }
    ORVANTA_ASSERT(frameA->pyramid, 95);
    ORVANTA_ASSERT(frameB->pyramid, 96);
    // The -1 keeps the configured iteration count, as only values of 1 or more override it.
    const FlowSearch search = [&](const std::vector<Feature::Point> &points, std::vector<Feature::Point> &tracked,
                                  std::vector<int> &result, bool useInitialFlow) {
        opticalFlow.track(*frameA->pyramid, *frameB->pyramid, points, tracked, result, useInitialFlow, -1);
    };
    PredictionFallbackWork work;
    trackFlowStep(search, pointsA, outputPoints, statuses, predict, parameters.opticalFlowPredictionFallback, work);
}

} // namespace tracker
