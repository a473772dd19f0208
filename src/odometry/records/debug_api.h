#ifndef ORVANTA_ODOMETRY_RECORDS_DEBUG_API_H
#define ORVANTA_ODOMETRY_RECORDS_DEBUG_API_H

// The optional debug connection of the odometry. Nothing in the engine
// implements it; a connected tool overrides the hooks it wants. Every hook
// is called only while one is connected, on the processing thread.

#include "odometry/records/barometer_debug_record.h"
#include "odometry/records/synced_sample.h"
#include "slam/records/pose_sample.h"
#include "tracker/records/feature.h"
#include "tracker/records/feature_publisher.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}
namespace slam {
class DebugPublisher;
}
namespace util {
class GnssConverter;
}

namespace odometry {

class Output;
class VioAdapter;
struct FrameVisualization;

class DebugPublisher : public tracker::FeaturePublisher {
public:
    ~DebugPublisher() override;
    // Before a step whose sample carries a frame set.
    virtual void onSample(const SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                          const std::vector<SampleTrigger> &) {}
    virtual void onGlobalOriginSet(const util::GnssConverter &) {}
    // After the back-end step of a sample with a frame set.
    virtual void onFrame(const SyncedSample &) {}
    virtual void onFrameVisualization(const FrameVisualization &, int frameNumber) {}
    virtual void onTrackingStatus(int status) {}
    virtual void onPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {}
    virtual void onMotion(const Eigen::Vector3f &angularVelocity, const Eigen::Vector3f &acceleration) {}
    // The barometer model's altitudes: standard-atmosphere altitudes of the
    // readings and altitude inputs, the altitude it chose per sample, and its
    // bias filter's state.
    virtual void onRawAltitude(const AltitudeSample &) {}
    virtual void onBarometerAltitude(const AltitudeSample &) {}
    virtual void onBarometerBias(const BarometerDebugRecord &) {}
    // The publisher SLAM's steps report to (null: none); asked once when the
    // SLAM handler is connected.
    virtual slam::DebugPublisher *slamPublisher(int) { return nullptr; }
    // The mesh of an applied SLAM result.
    virtual void onMapOutput(std::shared_ptr<const reconstruction::Mesh>) {}

    // The filter back end's measurements, by kind, each with its time: what
    // a tool needs for the last update time of every kind. The values follow
    // the order of that list (RESERVED is never published).
    enum class Update {
        FRAME_SAMPLE = 0,
        ALTITUDE = 1,
        EXTERNAL_POSITION = 2,
        EXTERNAL_ORIENTATION = 3,
        HEADING = 4,
        MAGNETOMETER = 5,
        VELOCITY = 6,
        SPEED = 7,
        RESERVED = 8,
        VPS_SAMPLE = 9,
    };
    virtual void onUpdate(Update, double time) {}
    // A magnetometer reading against the filter: the compass direction
    // (unit east, north) of the field that the reading, less the filter's
    // magnetometer bias, has with the orientation of the trail pose it is
    // applied to, and the one the declination expects.
    virtual void onMagnetometer(double time, const Eigen::Vector2d &measured, const Eigen::Vector2d &expected) {}
    // The filter back end starts on a frame set at IMU time `time`; `state`
    // reads the odometry state the step starts from.
    virtual void onFrameStep(double time, const VioAdapter &state, const tracker::FrameSet &) {}
};

struct DebugAPI {
    // Handed to the odometry's parts on connection; may be null.
    DebugPublisher *publisher = nullptr;

    void publishFeatures(const std::vector<tracker::Feature> &features) const {
        if (publisher) publisher->onFeatures(features);
    }
};

} // namespace odometry

#endif
