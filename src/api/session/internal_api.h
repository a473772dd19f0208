#ifndef ORVANTA_API_SESSION_INTERNAL_API_H
#define ORVANTA_API_SESSION_INTERNAL_API_H

// The session as the engine's own tools see it: the public interface plus
// polling, and the internal operations that the Python module, the replay
// and the debug tools use.

#include "api/session/polling_api.h"
#include "calibration/camera_calibration.h"
#include "calibration/camera_parameters.h"
#include "odometry/control/control.h"
#include "odometry/control/control_parts.h"
#include "orvanta/vio.h"
#include "parameters/parameters.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct DebugAPI;
}
namespace recorder {
class Recorder;
}
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
struct LidarSample;
} // namespace util

namespace api {

// How a session makes the odometry control and the recorder. The engine's own
// builders are in standard(); tools and tests may put others in.
struct SessionParts {
    // `controlParts`: this build's parts with the session's own bound in (the
    // mapper delivers through the session's output processor); a builder may
    // replace some before building the control with them.
    using ControlBuilder = std::function<std::unique_ptr<odometry::Control>(
        const odometry::Parameters &, const odometry::Control::OutputCallback &,
        const odometry::ControlParts &controlParts)>;
    using RecorderBuilder = std::function<std::unique_ptr<recorder::Recorder>(
        const std::string &folder, const odometry::Parameters &, const std::string &fileName)>;

    ControlBuilder buildControl;
    RecorderBuilder buildRecorder;

    static SessionParts standard();
};

class InternalAPI : public PollingAPI {
public:
    using MapperCallback = std::function<void(std::shared_ptr<const orvanta::mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const orvanta::AutoExposureOutput &)>;
    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    struct DebugParameters {
        odometry::Parameters parameters;
        MapperCallback mapperCallback;
        AutoExposureCallback autoExposureCallback;
        std::string recordingFolder;
        bool recordingOnly = false;
        bool recordInputs = true;
        // One per calibration camera; 1.0 is unscaled.
        std::vector<double> cameraScales;
    };

    // Records frames without processing them. The second time and the
    // unused argument are accepted for the callers' convenience.
    virtual void recordFramesWithParameters(double time, double secondTime, const CameraParameters *firstParameters,
                                            const CameraParameters *secondParameters, int frameNumber, int unused,
                                            const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) = 0;
    // As above with intrinsics {f, f, -1, -1} per camera.
    virtual void recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength,
                                              double secondFocalLength, int frameNumber, int unused,
                                              const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) = 0;
    // A mono frame with its own intrinsics (negative values: the calibration's).
    virtual void addMonoFrameWithParameters(double time, const CameraParameters &cameraParameters, int width,
                                            int height, const std::uint8_t *data, orvanta::ColorFormat format,
                                            int frameNumber) = 0;
    // A set assembled by another part of the system; its producer records it.
    virtual void addTrackerFrameSet(tracker::FrameSet &frameSet) = 0;
    // The sample is copied.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    // The interface must outlive the session.
    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;
    // Configuration calls: make them before the first input.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;
    // Outputs dropped so far because the output pool ran out (a caller kept
    // them, or delivery fell behind).
    virtual std::uint64_t droppedOutputCount() const = 0;
    // Stops the odometry and SLAM, which save their files as they stop, and
    // throws the first failure to save the map. Inputs after it fail.
    virtual void finish() = 0;

    // The session object behind the public builder.
    static std::unique_ptr<InternalAPI> create(const DebugParameters &debugParameters,
                                               std::unique_ptr<orvanta::Frontend> frontend,
                                               const std::vector<CameraCalibration> &cameraCalibrations,
                                               const SessionParts &parts = SessionParts::standard());
};

} // namespace api

#endif
