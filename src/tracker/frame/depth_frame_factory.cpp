/*
 * Gives the first frame of a stereo pair a depth frame from a pool. attachStereoDepth turns away
 * sets that do not qualify and then takes one of two paths: disparity when the two cameras can be
 * matched as they stand, or depth computed through a rectified version of the pair. Each path
 * makes its matcher at the first pair that needs it and keeps it, so image size and calibration
 * are those of that pair.
 */
#include "tracker/frame/depth_frame_factory.h"

#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "tracker/frame/rectified_stereo_depth.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/base/error.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

namespace tracker {
namespace {

bool isStereoImage(const Frame *frame) { return frame && frame->bitmap && !frame->isDepth(); }

class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : parameters(parameters), pool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

    void attachStereoDepth(std::vector<Frame *> frames) final {
        if (frames.size() < 2) return;
        Frame *first = frames[0], *second = frames[1];
        // An existing depth frame is kept. A reprojection of exact zeros (tolerance 0.0) means the
        // frame does not start a stereo pair.
        if (!isStereoImage(first) || !isStereoImage(second) || first->depthFrame ||
            first->stereoReprojection.isZero(0.0))
            return;
        const int width = first->bitmap->getWidth(), height = first->bitmap->getHeight();
        if (!first->camera || !second->camera) util::throwError("Stereo depth needs the cameras of both images.");
        if (!RectifiedStereoDepth::matchedAsItStands(*first->camera, *second->camera)) {
            attachRectifiedDepth(*first, *second, width, height);
            return;
        }
        if (!disparity) disparity = StereoDisparity::create(width, height, first->stereoReprojection);
        std::shared_ptr<util::Bitmap> result = disparity->computeDisparity(*first->bitmap, *second->bitmap);
        first->depthFrame = pool.acquire();
        // imuToCamera() returns by value, so the matrix needs a named local before reset can be
        // given its address.
        const Eigen::Matrix4d secondTransform = second->imuToCamera();
        first->depthFrame->reset(width, height, 1.0, true, first->camera, first->camera, first->imuToCamera(),
                                 &secondTransform);
        // The bitmap holds disparities, so the object that made them goes along as a raw pointer
        // and stays owned by the factory. The rectified path already has depths and passes null.
        first->depthFrame->setDepthBitmap(std::move(result), disparity.get());
    }

private:
    // Lens-distorted input images are matched in their rectified versions;
    // the depth is given in the first image's own pixels.
    void attachRectifiedDepth(Frame &first, const Frame &second, int width, int height) {
        if (!rectifiedDepth) {
            rectifiedDepth = RectifiedStereoDepth::create(width, height, {first.camera, second.camera},
                                                          {first.imuToCamera(), second.imuToCamera()}, parameters);
        }
        std::shared_ptr<util::Bitmap> depth = rectifiedDepth->computeDepth(*first.bitmap, *second.bitmap);
        first.depthFrame = pool.acquire();
        // Depth values from the rectifier come in its own unit, hence DEPTH_SCALE where the
        // disparity path passes 1.0.
        first.depthFrame->reset(width, height, RectifiedStereoDepth::DEPTH_SCALE, true, first.camera, first.camera,
                                first.imuToCamera(), nullptr);
        first.depthFrame->setDepthBitmap(std::move(depth), nullptr);
    }

    // The rectifier is made at the first pair, from this copy.
    const odometry::Parameters parameters;
    std::unique_ptr<StereoDisparity> disparity;
    std::unique_ptr<RectifiedStereoDepth> rectifiedDepth;
    util::Allocator<DepthFrame> pool;
};

} // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
