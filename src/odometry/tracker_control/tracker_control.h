#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKER_CONTROL_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKER_CONTROL_H

// The odometry's single entry to feature tracking. Once per frame set it runs
// the optical-flow tracker (or, when the frames carry key points with
// descriptors, the descriptor tracker) with a predictor built from the
// caller's camera poses, and tells from the tracks' bearings whether the
// camera has visibly moved.

#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "odometry/update/stale_camera_listener.h"
#include "tracker/descriptors/descriptor_store.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct DebugAPI;
struct Parameters;

class TrackerControl : public StaleCameraListener {
public:
    struct Input {
        // Place downward rays on the ground plane this far below camera A
        // instead of at the fixed prediction depth.
        bool hasHeightAboveGround = false;
        double heightAboveGround = 0.0;
        // The IMU's rotation since the previous frame set by the gyroscope's
        // raw readings alone (vectors of the IMU frame now into the IMU frame
        // then), for predictions that must not lean on the estimator.
        bool hasGyroscopeRotation = false;
        Eigen::Matrix3d gyroscopeRotation = Eigen::Matrix3d::Identity();
    };

    enum VisualMotion : std::int32_t { NO_MOTION = 0, UNDECIDED = 1, MOTION = 2 };

    struct Output {
        std::vector<tracker::Feature> tracks;
        // Descriptor path only, one per track: per view the index of its key
        // point and descriptor in `descriptors`, -1 for none.
        std::vector<std::array<std::int64_t, 2>> descriptorSlots;
        slam::DescriptorStore descriptors;
        std::int32_t visualMotion = UNDECIDED;
        // No frame set has shown motion, nor been undecided, for the
        // configured stationary time.
        bool stationary = false;
        // Input time since the previous call; 0 on the first.
        double timeSincePreviousFrame = 0.0;
    };

    virtual ~TrackerControl();
    // `callbacks` must stay valid during the call only.
    virtual void apply(const OpticalFlowPredictorCallbacks &callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
                       const Input &input, Output &output) = 0;
    // Forwarded to the optical-flow tracker once it exists.
    virtual void removeTrack(int trackId) = 0;
    // The next call is UNDECIDED and takes a new reference.
    virtual void resetStationarityReference() = 0;
    // A camera's frames went stale: its frozen image would pass for a device
    // standing still, so the stationarity test starts over (as after
    // resetStationarityReference) at every such notice.
    void staleCamera() override = 0;
    // Not owned; may be null.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Keeps a reference to `parameters`, which must outlive the control.
    static std::unique_ptr<TrackerControl> build(const Parameters &parameters);
};

} // namespace odometry

#endif
