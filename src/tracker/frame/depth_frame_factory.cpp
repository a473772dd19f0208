#include "tracker/frame/depth_frame_factory.h"

#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

namespace tracker {
namespace {

bool isStereoImage(const Frame *frame) { return frame && frame->bitmap && !frame->isDepth(); }

class DepthFrameFactoryImpl final : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : pool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

    void attachStereoDepth(std::vector<Frame *> frames) final {
        if (frames.size() < 2) return;
        Frame *first = frames[0], *second = frames[1];
        if (!isStereoImage(first) || !isStereoImage(second) || first->depthFrame ||
            first->stereoReprojection.isZero(0.0))
            return;
        const int width = first->bitmap->getWidth(), height = first->bitmap->getHeight();
        if (!disparity) disparity = StereoDisparity::create(width, height, first->stereoReprojection);
        std::shared_ptr<util::Bitmap> result = disparity->computeDisparity(*first->bitmap, *second->bitmap);
        first->depthFrame = pool.acquire();
        const Eigen::Matrix4d secondTransform = second->imuToCamera();
        first->depthFrame->reset(width, height, 1.0, true, first->camera, first->camera, first->imuToCamera(),
                                 &secondTransform);
        first->depthFrame->setDepthBitmap(std::move(result), disparity.get());
    }

private:
    std::unique_ptr<StereoDisparity> disparity;
    util::Allocator<DepthFrame> pool;
};

} // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
