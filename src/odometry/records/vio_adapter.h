#ifndef ORVANTA_ODOMETRY_RECORDS_VIO_ADAPTER_H
#define ORVANTA_ODOMETRY_RECORDS_VIO_ADAPTER_H

// What any part needs of the odometry state without knowing the back end:
// the current pose, the recent trail poses, the world position of a feature
// track and the trail pose nearest a time. Pose index -1 is the current pose,
// 0 the newest trail pose. Adapters only answer; they correct nothing.

#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_view.h"
#include "odometry/records/trail_camera_pose.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace odometry {

class EKF;
class PoseTrailTracks;
struct Parameters;

class VioAdapter : public OpticalFlowPredictorCallbacks, public PoseTrailView {
public:
    ~VioAdapter() override;
    // cameraPoseAt(imuToCamera, -1) and (…, 0).
    Eigen::Matrix4d predictedCameraPose(const Eigen::Matrix4d &imuToCamera) const override;
    Eigen::Matrix4d lastFrameCameraPose(const Eigen::Matrix4d &imuToCamera) const override;
    virtual Eigen::Vector3d velocity() const = 0;
    // The poses and nearestPoseIndex come from PoseTrailView.
    // The frame set's input time of trail pose i.
    virtual double trailFrameTime(int i) const = 0;
    virtual int poseFrameNumber(int i) const = 0;

    // trackPosition with the configured distance limits; triangulation only
    // without stereo and when not storedOnly.
    bool trackPositionFromParameters(int trackId, const Parameters &parameters, bool storedOnly,
                                     Eigen::Vector3d &out) const;
    // IMU-to-world matrix of the current pose.
    Eigen::Matrix4d currentPoseMatrix() const;
    Eigen::Matrix4d predictedWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
    Eigen::Matrix4d lastFrameWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
    // Camera-to-world matrix of a camera with `imuToCamera` at pose i.
    Eigen::Matrix4d cameraPoseAt(const Eigen::Matrix4d &imuToCamera, int i) const;
};

// Reads the filter and the pose-trail track store of the filter session.
class EKFVioAdapter : public VioAdapter {
public:
    // Refreshes the camera pose of every track-store entry for every VIO
    // frame (used to place tracks); returns the number of frames.
    virtual int updateCameraPoses(const CameraFrameList &vioFrames) = 0;
    // Refers to the filter and the store, which must outlive it.
    static std::unique_ptr<EKFVioAdapter> build(const EKF &filter, const PoseTrailTracks &trackStore,
                                                const Parameters &parameters);
};

// Reads the last odometry output of the sliding-window session.
class AftVioAdapter : public VioAdapter {
public:
    // The current pose moves to `position`, `orientation` at `time`; the
    // previous one becomes the only trail pose.
    virtual void setCurrentPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    virtual void setOutput(const Output &output) = 0;
    static std::unique_ptr<AftVioAdapter> build(const Parameters &parameters);
};

} // namespace odometry

#endif
