#include "tracker/records/image_pyramid.h"

#include "parameters/parameters.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <opencv2/video/tracking.hpp>

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return levelMatrices; }
    const std::vector<cv::Mat> &levels() const override { return levelMatrices; }

private:
    std::vector<cv::Mat> levelMatrices;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
        : parameters(parameters), pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        int window = parameters.opticalFlowWindow;
        // Pooled level matrices keep their buffers, so a same-sized image
        // reuses them without allocating.
        cv::buildOpticalFlowPyramid(image, pyramid->levels(), cv::Size(window, window), parameters.opticalFlowLevels,
                                    true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> build(util::Bitmap &bitmap) override { return build(bitmap.getMat()); }

private:
    const odometry::ParametersTracker parameters;
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

} // namespace tracker
