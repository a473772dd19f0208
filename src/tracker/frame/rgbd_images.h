#ifndef ORVANTA_TRACKER_FRAME_RGBD_IMAGES_H
#define ORVANTA_TRACKER_FRAME_RGBD_IMAGES_H

// Tracker images of RGB-D input: the primary detects and tracks on its colour
// pixels like a plain image and carries the depth (aligned to the colour image
// or seen by its own depth camera); the secondary gives the tracker a second
// view in which the primary's features are placed through the depth.

#include "tracker/frame/image.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Image::RGBDFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    // The parameters must outlive the factory; images must not outlive it,
    // and a secondary must not outlive its primary.
    static std::unique_ptr<RGBDFactory> create(const odometry::Parameters &parameters,
                                               const std::vector<Eigen::Matrix4d> &imuToCamera);

    // An empty depth camera means depth aligned to the colour image.
    virtual ImagePair createRgbdImages(std::shared_ptr<const Camera> colourCamera, const util::Bitmap &colour,
                                       std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depth,
                                       double depthScale, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    virtual ~RGBDFactory();
};

} // namespace tracker

#endif
