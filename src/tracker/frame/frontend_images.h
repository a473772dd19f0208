#ifndef ORVANTA_TRACKER_FRAME_FRONTEND_IMAGES_H
#define ORVANTA_TRACKER_FRAME_FRONTEND_IMAGES_H

// Tracker images whose detection and tracking are handed to a front end
// supplied by the caller, which works on the raw grey pixels of plain images.

#include "tracker/frame/image.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace orvanta {
class Frontend;
}

namespace tracker {

class Image::FrontendFactory {
public:
    // The parameters must outlive the factory; images must not outlive it.
    static std::unique_ptr<FrontendFactory> create(std::unique_ptr<orvanta::Frontend> frontend,
                                                   const odometry::Parameters &parameters);

    virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                               int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    virtual ~FrontendFactory();
};

} // namespace tracker

#endif
