#ifndef ORVANTA_TRACKER_FRAME_RECTIFIED_STEREO_DEPTH_H
#define ORVANTA_TRACKER_FRAME_RECTIFIED_STEREO_DEPTH_H

// Depth from a calibrated image pair that is not rectified as it stands (its
// lenses distort): both images are resampled into the pair's row-aligned,
// distortion-free cameras and matched there, and each pixel of the first
// input image gets the depth found along its own ray, so that the depth
// reads with the first camera's real lens model. Block matching on the
// input images themselves would take curved epipolar lines for rows and
// distorted pixels for pinhole ones, placing points off the surfaces.

#include "tracker/camera/camera.h"

#include <Eigen/Core>

#include <array>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace util {
class Bitmap;
}

namespace tracker {

class RectifiedStereoDepth {
public:
    // Depth bitmaps hold 16-bit units of this many metres (0: no depth).
    static constexpr double DEPTH_SCALE = 0.001;

    // The pair's cameras and IMU-to-camera transforms, and the size of the
    // first camera's images.
    static std::unique_ptr<RectifiedStereoDepth> create(int width, int height,
                                                        const std::array<std::shared_ptr<const Camera>, 2> &cameras,
                                                        const std::array<Eigen::Matrix4d, 2> &imuToCamera,
                                                        const odometry::Parameters &parameters);
    virtual ~RectifiedStereoDepth();

    // z-depth in the first camera's coordinates at each pixel of the first
    // image, in DEPTH_SCALE units (pooled). The two 8-bit grey images must
    // keep the first pair's sizes.
    virtual std::shared_ptr<util::Bitmap> computeDepth(const util::Bitmap &first, const util::Bitmap &second) = 0;

    // Whether a pair of these cameras can be matched as it stands: pinhole
    // without lens distortion, or the cylindrical model that rectification
    // makes.
    static bool matchedAsItStands(const Camera &first, const Camera &second);
};

} // namespace tracker

#endif
