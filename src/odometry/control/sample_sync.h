#ifndef ORVANTA_ODOMETRY_CONTROL_SAMPLE_SYNC_H
#define ORVANTA_ODOMETRY_CONTROL_SAMPLE_SYNC_H

// Puts the odometry's inputs into time order and hands them on one paired
// IMU sample at a time, with the nearest frame set and the auxiliary samples,
// global poses and triggers of the sample's time window. The consumer is the
// callback given at construction; it runs on the synchroniser's worker thread
// or, without one, on the thread that adds IMU samples.
//
// When the consumer fails on the worker thread, the failure is printed, the
// worker stops, and every later input call throws it.

#include "odometry/records/synced_sample.h"
#include "slam/records/pose_sample.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace odometry {

struct ControlSettings;
struct Parameters;

class SampleSync {
public:
    using Trigger = SampleTrigger;
    // Answers true once the consumer has started (its back end gave a result);
    // from then on triggers are released.
    using Callback = std::function<bool(SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                                        const std::vector<Trigger> &)>;

    virtual ~SampleSync();
    virtual void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addImu(const ImuSample &sample) = 0;
    virtual void addBarometer(double time, double pressure, std::optional<double> temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    // Replaces the world field attached to later magnetometer samples.
    virtual void addWorldMagneticField(double time, const Eigen::Vector3d &field) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addPoseSample(const slam::PoseSampleMaybeWgs &sample) = 0;
    virtual void addVelocity(const VelocitySample &sample) = 0;
    virtual void addSpeed(const SpeedSample &sample) = 0;
    // Seconds subtracted from frame times from now on.
    virtual void setFrameTimeOffset(double seconds) = 0;
    // Runs `processor` once on the processing thread, under the synchroniser's
    // lock, before the next assembly; with `wait`, returns after it ran.
    virtual void setProcessor(std::function<void()> processor, bool wait) = 0;

    static std::unique_ptr<SampleSync> build(const Parameters &parameters, Callback callback);
    static std::unique_ptr<SampleSync> build(const ControlSettings &settings, Callback callback);
};

} // namespace odometry

#endif
