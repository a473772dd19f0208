#ifndef ORVANTA_API_OUTPUTS_OUTPUT_CONVERSION_H
#define ORVANTA_API_OUTPUTS_OUTPUT_CONVERSION_H

// The session's output sink: every odometry result becomes one pooled public
// output in the output frame (the calibration's imuToOutput), with a fused
// global output when the result is globally referenced, and is handed to the
// recorder, the output processor and a debug hook, in that order.

#include "api/public/camera_impl.h"
#include "orvanta/vio_output.h"
#include "util/containers/allocator.h"
#include "util/math/quaternion.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
class Output;
struct Parameters;
} // namespace odometry
namespace recorder {
class Recorder;
}

namespace api {

class CameraCache;
class GnssVioOutputImpl;
class OutputProcessor;

// The concrete pooled output. Reused objects are overwritten by every
// conversion; `extraJson` is written only while the session keeps extras.
class VioOutputImpl : public orvanta::VioOutput {
public:
    using Matrix4 = std::array<std::array<double, 4>, 4>; // rows first

    // Compact extras JSON as it stood after this output; empty without extras.
    std::string extraJson;
    std::vector<Matrix4> cameraToOutput;
    std::vector<std::shared_ptr<const orvanta::Camera>> cameras;

    // Throws std::out_of_range for an index outside either camera list.
    orvanta::CameraPose getCameraPose(int cameraIndex) const override;
    std::string asJson() const override;
};

// Distance along the IMU path, sampled at most every half second.
struct TravelledDistance {
    double travelledDistance = 0.0;
    double travelledDistanceXY = 0.0;
    double lastTime = 0.0;
    orvanta::Vector3d lastPosition{0.0, 0.0, 0.0};

    void update(double time, const orvanta::Vector3d &position);
};

// IMU poses and motion moved into the output frame.
class OutputFrame {
public:
    explicit OutputFrame(const Eigen::Matrix4d &imuToOutput);

    // q is world-to-IMU, scalar first; the result is local-to-world. A NaN in
    // the result is an internal error (x:1907).
    orvanta::Pose toOutputPose(double time, const Eigen::Vector3d &position, const util::QuaternionWxyz &q) const;
    // Velocity and acceleration of the output frame's origin, which sits on
    // a lever arm from the IMU.
    void toOutputMotion(const Eigen::Vector3d &position, const util::QuaternionWxyz &q, const Eigen::Vector3d &velocity,
                        const Eigen::Vector3d &angularVelocity, const Eigen::Vector3d &acceleration,
                        orvanta::Vector3d &outputVelocity, orvanta::Vector3d &outputAcceleration) const;

private:
    Eigen::Matrix4d imuToOutput;
    bool identity;
};

using VioOutputPool = util::Allocator<VioOutputImpl>;
using GnssVioOutputPool = util::Allocator<GnssVioOutputImpl>;

class VioOutputConverter {
public:
    // Where finished outputs go; every pointer may be null.
    struct Sinks {
        recorder::Recorder *recorder = nullptr;
        OutputProcessor *outputProcessor = nullptr;
        std::function<void(const std::shared_ptr<const orvanta::VioOutput> &)> debugHook;
    };

    virtual ~VioOutputConverter();
    // The odometry's output callback; may run on several threads.
    virtual void convertOutput(const odometry::Output &output) = 0;
    // Before the first output.
    virtual void setSinks(const Sinks &sinks) = 0;
    virtual TravelledDistance travelledDistance() const = 0;
    virtual const OutputFrame &outputFrame() const = 0;
    // Outputs dropped so far because the output pool ran out.
    virtual std::uint64_t droppedOutputCount() const = 0;

    // The pools and the camera cache must outlive the converter; it keeps
    // its own copy of the parameters, read on every output.
    static std::unique_ptr<VioOutputConverter> create(const odometry::Parameters &parameters,
                                                      const CameraCache &cameraCache, VioOutputPool &outputPool,
                                                      GnssVioOutputPool &gnssOutputPool);
};

// The pools the session keeps for outputs, with their names.
std::unique_ptr<VioOutputPool> createVioOutputPool();
std::unique_ptr<GnssVioOutputPool> createGnssVioOutputPool();

} // namespace api

#endif
