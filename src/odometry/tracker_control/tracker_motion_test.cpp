#include "odometry/tracker_control/tracker_motion_test.h"

#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "odometry/tracker_control/tracker_control.h"
#include "tracker/frame/frame_set.h"

namespace odometry {
namespace {

class TrackerMotionTest : public VisualMotionTest {
public:
    // `parameters` belongs to the initialiser that owns this test.
    explicit TrackerMotionTest(const Parameters &parameters)
        : control(TrackerControl::build(parameters)), noPrediction(DisabledOpticalFlowPredictor::build()) {}

    int track(const tracker::FrameSet &frameSet) override {
        // Tracker control takes shared ownership for the call only; the set
        // outlives the call, so an owner-less handle is enough.
        std::shared_ptr<tracker::FrameSet> handle(std::shared_ptr<tracker::FrameSet>(),
                                                  const_cast<tracker::FrameSet *>(&frameSet));
        control->apply(*noPrediction, handle, input, output);
        switch (output.visualMotion) {
        case TrackerControl::NO_MOTION: return STATIONARY;
        case TrackerControl::MOTION: return MOVING;
        default: return UNDECIDED;
        }
    }

private:
    std::unique_ptr<TrackerControl> control;
    std::unique_ptr<DisabledOpticalFlowPredictor> noPrediction;
    TrackerControl::Input input;
    TrackerControl::Output output;
};

} // namespace

VisualMotionTestFactory trackerMotionTestFactory() {
    return [](const Parameters &parameters) -> std::unique_ptr<VisualMotionTest> {
        return std::make_unique<TrackerMotionTest>(parameters);
    };
}

} // namespace odometry
