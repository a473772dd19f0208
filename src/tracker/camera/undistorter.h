#ifndef ORVANTA_TRACKER_CAMERA_UNDISTORTER_H
#define ORVANTA_TRACKER_CAMERA_UNDISTORTER_H

// Resamples one camera's images into an ideal virtual camera (pinhole or
// cylindrical) through a remap table computed once, on the first image. The
// first image also fixes the input camera and the channel count.

#include "tracker/camera/camera.h"

#include <memory>

namespace odometry {
struct ParametersTracker;
}
namespace util {
class Bitmap;
}

namespace tracker {

class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera;
        // Pooled; returns to the pool when released.
        std::shared_ptr<util::Bitmap> image;
    };

    // Empty unless undistorted copies are enabled. Builds a virtual camera of
    // the configured output width centred on the image.
    static std::unique_ptr<Undistorter> create(int width, int height, float focalLength,
                                               const odometry::ParametersTracker &tracker, bool allowPreRectified);
    // Empty unless undistorted copies are enabled and the input is not
    // already rectified; the output size is the camera's image size.
    static std::unique_ptr<Undistorter> createForCamera(int width, int height, std::shared_ptr<const Camera> camera,
                                                        const odometry::ParametersTracker &tracker);

    // Resamples into the given camera whatever the switches say, for a caller
    // that resamples images for its own use (stereo depth).
    static std::unique_ptr<Undistorter> createInto(std::shared_ptr<const Camera> outputCamera);

    virtual ~Undistorter();
    virtual const Camera *getCamera() const = 0;
    virtual Result undistort(const util::Bitmap &input, std::shared_ptr<const Camera> inputCamera) = 0;
};

} // namespace tracker

#endif
