#ifndef ORVANTA_ODOMETRY_CONTROL_IMU_SAMPLE_SYNC_H
#define ORVANTA_ODOMETRY_CONTROL_IMU_SAMPLE_SYNC_H

// Pairs the gyroscope (leader) and accelerometer (follower) streams: every
// leader sample is released with the follower sample nearest to it in time,
// without interpolation. Either stream may arrive out of order. Thread safe.

#include "odometry/records/synced_sample.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct ControlSettings;
struct Parameters;

class ImuSampleSync {
public:
    virtual ~ImuSampleSync();
    virtual void addFollower(double time, const Eigen::Vector3d &value) = 0;
    virtual void addLeader(double time, const Eigen::Vector3d &value) = 0;
    // The next paired sample; false when none can be released yet.
    virtual bool popPaired(ImuSample &out) = 0;

    static std::unique_ptr<ImuSampleSync> build(const Parameters &parameters);
    static std::unique_ptr<ImuSampleSync> build(const ControlSettings &settings);
};

} // namespace odometry

#endif
