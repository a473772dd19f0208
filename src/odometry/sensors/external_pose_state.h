#ifndef ORVANTA_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_H
#define ORVANTA_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_H

// Turns external pose samples (absolute poses from the caller, and
// position-only samples such as GNSS fixes in the local frame) into
// instructions for the filter: re-anchor the position, rotate the heading,
// measurement updates of position, altitude and orientation. It tells
// whether the odometry is aligned with the external frame, and keeps the
// recent samples in a short queue for SLAM.
//
// The back end applies the instructions; nothing here touches the filter.

#include "odometry/records/pose_trail_view.h"
#include "slam/records/absolute_pose_sample.h"
#include "slam/records/pose_sample.h"
#include "tracker/frame/frame_set.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace odometry {

struct Parameters;

// A sample whose four orientation components are all exactly 0.
bool isPositionOnly(const slam::PoseSample &sample);

class ExternalPoseState {
public:
    // The instructions for one sample; all flags false when there are none.
    struct Result {
        double time = -1.0;
        bool setPosition = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        bool setHorizontalPosition = false;
        double x = 0.0, y = 0.0;
        bool setOrientation = false;
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // w, x, y, z
        bool rotateYaw = false;
        double yaw = 0.0; // radians about the vertical
        bool positionUpdate = false;
        Eigen::Vector3d updatePosition = Eigen::Vector3d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        bool horizontal = false; // from a position-only sample
        bool altitudeUpdate = false;
        double altitude = 0.0;
        double altitudeStd = 0.0;
        bool orientationUpdate = false;
        Eigen::Vector4d updateOrientation = Eigen::Vector4d(1, 0, 0, 0); // w, x, y, z, filter convention
        double orientationVariance = 0.0;
    };

    virtual ~ExternalPoseState();
    // For samples with an orientation.
    virtual void processPoseSample(Result &result, const slam::PoseSample &sample, const PoseTrailView &trail) = 0;
    virtual void processPositionSample(Result &result, const slam::PoseSample &sample, const PoseTrailView &trail) = 0;
    virtual bool isAligned() const = 0;
    virtual void setAligned() = 0;
    virtual void reset() = 0;
    // Pops every queued sample not after `time`; the last one popped.
    virtual std::optional<slam::PoseSample> popUpTo(double time) = 0;
    // A position update less than 5 s before `time`.
    virtual bool hasRecentUpdate(double time) const = 0;

    // Keeps its own copy of the settings it reads.
    static std::unique_ptr<ExternalPoseState> build(const Parameters &parameters, bool alreadyAligned);
};

// The absolute pose for SLAM of a sample at the trail pose that follows it.
// Without per-pose times the pose is that of the camera of the first VIO
// frame, which must then exist. Nothing when the sample is newer than the
// current pose or older than the whole trail.
std::optional<slam::AbsolutePoseSample> computeExternalPoseStateResult(const slam::PoseSample &sample,
                                                                       const PoseTrailView &trail, bool perPoseTimes,
                                                                       const tracker::FrameSet::FrameList &vioFrames,
                                                                       const Parameters &parameters);

} // namespace odometry

#endif
