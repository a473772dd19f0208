#ifndef ORVANTA_SLAM_RECORDS_SLAM_AFT_H
#define ORVANTA_SLAM_RECORDS_SLAM_AFT_H

// The sliding-window estimator as the odometry's sliding-window session
// drives it: every synchronised sample goes in through `addSample`, and a
// sample that carries a frame set is followed by `processFrame` with the
// frame part, which writes the odometry output. The implementation lives
// with the sliding-window back end (src/aft/window).

#include "slam/records/frame_input.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace odometry {
// Filled by the back end's output converter, which the odometry provides.
class Output;
} // namespace odometry

namespace slam {

class SlamAft {
public:
    // One synchronised IMU sample.
    struct Sample {
        double time = 0.0;
        bool hasFrame = false;
        // rad/s and m/s², in IMU coordinates.
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();
        // The session's reference pose of the body in the world (its initial
        // pose), body to world.
        Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
        Eigen::Quaternionf referenceOrientation = Eigen::Quaternionf::Identity();
    };

    virtual ~SlamAft() = default;
    // After `addSample` of a sample with a frame set: completes its key frame,
    // runs the step and fills the output. False when no key frame is pending
    // (no step ran, the output is only reset).
    virtual bool processFrame(const FrameInput &frame, odometry::Output &output) = 0;
    // True when the sample began a key frame; the predicted pose is then that
    // key frame's map pose in the odometry's convention (scalar-first
    // world-to-IMU orientation). A sample without a frame set returns false.
    virtual bool addSample(const Sample &sample, Eigen::Vector3d &predictedPosition,
                           Eigen::Vector4d &predictedOrientation) = 0;
};

} // namespace slam

#endif
