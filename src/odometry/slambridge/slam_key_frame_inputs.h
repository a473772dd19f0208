#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_KEY_FRAME_INPUTS_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_SLAM_KEY_FRAME_INPUTS_H

// The numbers the SLAM handler computes for a key-frame input from the
// filter: the camera's motion at the frame, the uncertainty of each link of
// the pose trail, and the score that ranks candidates by how little the
// image moves; and how the outputs follow a fixed map's key frames.

#include "slam/records/slam_input.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <vector>

namespace tracker {
class Camera;
}

namespace odometry {

class EKF;
class CoordinateTransformer;

// How far the outputs follow each key frame of the map.
struct KeyFrameFollowing {
    // Share of the remaining way each key frame moves the alignment.
    double share = 0.25;
    // Offset (metres, at the key frame's camera) left alone: only the part
    // beyond it is followed, rotation in the same proportion.
    double margin = 0.0;
};

// The outputs follow the map by its key frames (world-to-camera
// matrices seen both ways). A first alignment, or one more than 0.3 m from
// the current at the camera (a relocalisation), moves them at once: true.
// Otherwise each key frame moves the alignment `share` of the way to its
// own (a quarter by default), so that the error of single key frames
// averages out and the outputs neither jump at each realignment nor drift
// from the map. With a margin, a key frame that agrees with the outputs
// within it does not move them: the map's key frames, placed without
// bundle adjustment, are no surer than the odometry over a short span, and
// following their own error only adds it to the outputs.
bool followKeyFrame(CoordinateTransformer &transformer, const Eigen::Matrix4d &odometryPose,
                    const Eigen::Matrix4d &mapPose, const KeyFrameFollowing &following);

// One step of an alignment (a 4x4 transform of points) that follows
// `target` as above, judged and blended about `centre` (in the coordinates
// the alignments take): `atOnce` when the target is more than 0.3 m off
// there and taken whole, `moved` when the alignment changed at all.
struct AlignmentStep {
    Eigen::Matrix4d alignment = Eigen::Matrix4d::Identity();
    bool atOnce = false;
    bool moved = false;
};
AlignmentStep followAlignment(const Eigen::Matrix4d &current, const Eigen::Matrix4d &target,
                              const Eigen::Vector3d &centre, const KeyFrameFollowing &following);

// The transform that carries map coordinates into the odometry's so that
// the key frame's camera sees them as the map does. SLAM's points go to the
// filter through this one, not through the outputs' gradual alignment: a
// point moved by what that alignment has yet to catch up pulls the filter
// off the map.
Eigen::Matrix4d keyFrameMapToOdometry(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &mapPose);

// Angular velocity and velocity of the camera mounted with `imuToCamera`, in
// that camera's frame, from the gyroscope sample and the filter's current
// state (velocity, orientation, gyroscope bias).
slam::Slam::Input::CameraMotion cameraMotionAt(const EKF &filter, const Eigen::Vector3d &gyroscope,
                                               const Eigen::Matrix4d &imuToCamera);

// Of trail pose `a` given trail pose `b`: the conditional covariance of the
// two 7-blocks (position, quaternion) of the filter's covariance gives s·I₃
// (s the Frobenius norm of its quaternion block) and its position block in
// the camera frame of pose b (`imuRotationToCamera` · R(q_b)).
Eigen::Matrix<double, 3, 6> trailLinkUncertainty(const EKF &filter, int a, int b,
                                                 const Eigen::Matrix3d &imuRotationToCamera);

// -50 times the mean image motion of the features with a depth (first view,
// `camera`'s rays), -1000000 when no feature counts. Higher is better.
float keyFrameCandidateScore(const std::vector<tracker::Feature> &features, const tracker::Camera &camera,
                             const slam::Slam::Input::CameraMotion &motion);

} // namespace odometry

#endif
