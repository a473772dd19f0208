#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_COORDINATE_TRANSFORMER_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_COORDINATE_TRANSFORMER_H

// Maps the filter's (odometry) coordinates into SLAM map coordinates for the
// outputs, once SLAM has aligned its map: poses through the first VIO
// camera's world-to-camera matrix, points directly.

#include "odometry/records/output.h"
#include "util/containers/allocator.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {

class EKF;
struct Parameters;

// World-to-camera matrix of a camera mounted with `imuToCamera` (IMU to
// camera coordinates) on the IMU pose (p, q), q world-to-IMU (w, x, y, z).
Eigen::Matrix4d worldToCameraAt(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera);
// The IMU pose whose camera has the world-to-camera matrix W.
void imuPoseOfCamera(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera, Eigen::Vector3d &p,
                     Eigen::Vector4d &q);

class CoordinateTransformer {
public:
    virtual ~CoordinateTransformer();

    // The filter copy takes the filter's core state, and its current pose
    // is moved into map coordinates.
    virtual void update(const EKF &filter) = 0;
    // A world-to-camera matrix in odometry coordinates, into map coordinates.
    virtual Eigen::Matrix4d correct(const Eigen::Matrix4d &worldToCamera) const = 0;
    virtual void updateAlignment(const Eigen::Matrix4d &mapToOdometry, const Eigen::Matrix4d &odometryToMap) = 0;
    virtual const Eigen::Matrix4d &mapToOdometry() const = 0;
    virtual void setCameraMatrix(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual bool hasCameraMatrix() const = 0;
    virtual const Eigen::Matrix4d &cameraMatrix() const = 0;
    virtual const Eigen::Matrix4d &odometryToMap() const = 0;
    // The filter whose current pose is in map coordinates after update().
    virtual const EKF &filterCopy() const = 0;
    virtual util::Allocator<Output::PoseTrail> &poseTrailPool() = 0;

    // Keeps its own copy of the parameters.
    static std::unique_ptr<CoordinateTransformer> build(const Parameters &parameters);
};

} // namespace odometry

#endif
