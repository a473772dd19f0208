#ifndef ORVANTA_TRACKER_FRAME_IMAGE_FACTORY_H
#define ORVANTA_TRACKER_FRAME_IMAGE_FACTORY_H

// Turns caller bitmaps and their cameras into tracker images: grey 8-bit
// pixels (undistorted when the camera needs it and copies are enabled) with a
// lazily built pyramid, detection, optical flow, the duplicate test and
// disparity-based depth for stereo pairs. The first image fixes the size,
// cameras and transforms for the factory's life. One thread at a time.

#include "tracker/frame/image.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Image::Factory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;
    using PreparedBitmap = std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

    // The parameters must outlive the factory; images must not outlive it.
    static std::unique_ptr<Factory> create(const odometry::Parameters &parameters);

    // `imuToCamera`: one IMU-to-camera transform per camera, at least one.
    virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                               int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    // Primary and secondary image; the secondary is prepared first.
    virtual ImagePair createStereoImages(const util::Bitmap &first, const util::Bitmap &second,
                                         std::shared_ptr<const Camera> firstCamera,
                                         std::shared_ptr<const Camera> secondCamera,
                                         const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    // The grey (and possibly undistorted) bitmap the image of camera slot
    // `index` (0 or 1) works on, with the camera of that bitmap.
    virtual PreparedBitmap prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int index,
                                         const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    virtual ~Factory();
};

} // namespace tracker

#endif
