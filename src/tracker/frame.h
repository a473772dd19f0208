#ifndef ORVANTA_TRACKER_FRAME_H
#define ORVANTA_TRACKER_FRAME_H

// One camera frame of a frame set, as far as detection and optical flow use
// it: its image size, camera index, bitmap and the pyramid built from it.

#include "tracker/descriptor_features.h"
#include "tracker/image_pyramid.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

class Frame {
public:
    // Empty when the frame carries no image.
    std::shared_ptr<util::Bitmap> bitmap;
    // Built once, on first use, and kept (null until then).
    std::shared_ptr<ImagePyramid> pyramid;

    // The calibrated model of the frame's camera (null when not given) and
    // its IMU-to-camera transform.
    std::shared_ptr<const Camera> camera;
    Eigen::Matrix4d imuToCameraMatrix = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera() const { return imuToCameraMatrix; }
    // Key points handed in with the frame; the frame set's descriptor kind
    // says which list is used.
    std::vector<OrbDescriptorFeature> orbKeyPoints;
    std::vector<odometry::FreakDescriptorFeature> freakKeyPoints;

    // Builds the pyramid from the bitmap unless the frame has one already.
    void buildPyramid(ImagePyramid::Factory &factory);

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Keys the per-camera lists of the visualisation record.
    virtual int cameraIndex() const = 0;
    virtual ~Frame();
};

} // namespace tracker

#endif
