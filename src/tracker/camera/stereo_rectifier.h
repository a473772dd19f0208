#ifndef ORVANTA_TRACKER_CAMERA_STEREO_RECTIFIER_H
#define ORVANTA_TRACKER_CAMERA_STEREO_RECTIFIER_H

// Rectification of a calibrated camera pair into two row-aligned virtual
// cameras of equal focal length, with the matrix that turns a pixel of the
// first rectified image and its disparity into a point in the first physical
// camera's coordinates. Computed once per pair.

#include "tracker/camera/camera.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class StereoRectifier {
public:
    // `imuToCamera` holds the two cameras' IMU-to-camera transforms.
    static std::unique_ptr<StereoRectifier> create(int width, int height, const Camera::Parameters cameras[2],
                                                   const std::vector<Eigen::Matrix4d> &imuToCamera,
                                                   const odometry::Parameters &parameters);
    virtual ~StereoRectifier();
    virtual std::array<std::shared_ptr<const Camera>, 2> getCameras() const = 0;
    // (x, y, disparity, 1) -> homogeneous point in the first camera's frame.
    virtual Eigen::Matrix4d getStereoReprojection() const = 0;
};

} // namespace tracker

#endif
